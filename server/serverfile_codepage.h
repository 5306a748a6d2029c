#ifndef KORVA_SERVER_SERVERFILE_CODEPAGE_H
#define KORVA_SERVER_SERVERFILE_CODEPAGE_H
// Codepage conversion of file names (File request 'P').  While a database
// moves to another data format, the names under "/conf/" may change their
// character encoding.  The server does not convert: a request without
// arguments lists every name of the subtree (or, when there is none, marks
// the data format current); the client then sends one new name per listed
// name, in the listed order, and the server renames.
//
// Renaming is planned for each directory before anything is touched: every
// new name must be a plain name (not empty, not ".", no "/", "\\" or ".."),
// no two files may end up with the same name, and no new name may be that
// of an entry that is not being renamed away; otherwise nothing at all is
// renamed.  Names that take each other's names (a cycle) go through a
// temporary name.  A rename never replaces an existing file.
//
// Catalogue ids: 4840-4869.

#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Codepage_Bad_Name__s, 4840,
                "invalid new file name '%s': it must be a plain name");
KORVA_CATALOGUE(String_Codepage_Collision__s_s, 4841,
                "renaming in '%s' refused: more than one file would be called '%s'");
KORVA_CATALOGUE(String_Codepage_Target_Exists__s, 4842, "renaming refused: '%s' exists already");
KORVA_CATALOGUE(String_Codepage_Rename_Failed__s_s_s, 4843, "cannot rename '%s' to '%s': %s");
KORVA_CATALOGUE(String_Codepage_Busy, 4844, "another session is renaming file names");

// One directory of the converted subtree: its path relative to the data
// directory (beginning and ending with "/") and its entry names in the
// order they were read.
struct DirectoryContents {
    std::string directory;
    std::list<std::string> files;
};

// Old name -> new name, byte-wise ascending.
typedef std::map<std::string, std::string> CodepageTable;
typedef std::list<DirectoryContents> CodepageDirectories;

// One rename of a plan: `temporary` when it only clears the way in a cycle
// (the file moves on to its new name by a later step).
struct CodepageStep {
    std::string from;
    std::string to;
    bool temporary = false;
};

// A renaming under way: the plans of every directory and how far it has
// gone, so that it can go on in slices.
struct CodepageRun {
    bool active = false;
    CodepageDirectories* directories = nullptr;
    std::vector<std::vector<CodepageStep>> plans;  // one per directory, in list order
    std::vector<int> kept;                         // files keeping their names, per directory
    CodepageDirectories::iterator directory;       // the one being renamed
    size_t index = 0;                              // its position in the list
    size_t step = 0;                               // its next step
    bool started = false;                          // its kept files counted, positions known
    std::unordered_map<std::string, std::list<std::string>::iterator> positions;
};

// Process-wide state of the conversion, kept for the server's life.
struct CodepageState {
    CodepageTable table;
    CodepageDirectories directories;
    int listed = 0;          // names entered by listCodepageNames, never reset
    int renamed = 0;         // renames done, never reset
    long lastProgress = -1;  // second of the last progress reply (-1: none yet)
    CodepageRun run;         // the renaming request under way
    Process* runOwner = nullptr;
    int runOwnerConnId = -1;
};
CodepageState& codepageState();

// Lists relativeDirectory (below the data directory, ending in "/") and its
// sub-directories (symbolic links are not followed), deepest first: each
// directory with entries is appended to `directories` after those below
// it, and each entry is entered in `table` with an empty new name and
// counted in `listed`.  Returns `listed`.
int listCodepageNames(CodepageTable& table, CodepageDirectories& directories,
                      const char* relativeDirectory, int& listed);

// The renames of one directory, in an order in which none replaces a file:
// each file whose new name differs from its name is renamed once, or twice
// when it has to go through a temporary name that no entry of the
// directory has to break a cycle.  `present` holds every entry the
// directory has now, listed or not.  Null, or why the directory cannot be
// renamed (a pooled text; then `steps` is empty).  `kept` counts the files
// that keep their names.
const char* planDirectoryRenames(const std::string& directory, const std::list<std::string>& files,
                                 const CodepageTable& table,
                                 const std::vector<std::string>& present,
                                 std::vector<CodepageStep>& steps, int& kept);

// Plans every directory into `run` (nothing is renamed yet).  Null, or
// why nothing may be renamed (a pooled text).
const char* beginRenaming(const CodepageTable& table, CodepageDirectories& directories,
                          CodepageRun& run);
// Renames on from where `run` stopped, for about budgetMicroseconds (at
// least one rename; a negative budget: to the end).  `finished` once every
// directory is done.  Progress replies go to the session; each one sent
// raises the ack of `request` (may be null), which runs again for the next
// slice.  Null or the first failure's text (pooled); a failure ends the run.
const char* continueRenaming(CodepageRun& run, Process* session, dbp_packet* request,
                             long long budgetMicroseconds, bool& finished);

// Renames every listed file of every directory to its new name.  Every
// directory is planned before anything is renamed, so that a refused name
// renames nothing at all.  Each file handled (renamed or keeping its name)
// grows `renamed`; with a session, about once a second a progress reply
// ('A','S' for 'F','P', I count) is sent to it.  The names of a handled
// directory are used up.  Null or the first failure's text (pooled).
const char* renameFiles(CodepageTable& table, CodepageDirectories& directories, Process* session);

// The 'P' request.  A renaming goes on in slices of about 20 ms, the
// request parked between them (deferred kind DeferredCodepage), so that
// other sessions are served meanwhile.  Null, or an error text that ends
// the session.
const char* serverProcessCodepagePacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
