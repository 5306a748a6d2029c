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

#include <deque>
#include <dirent.h>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
KORVA_CATALOGUE(String_Codepage_Listing_Busy, 4845, "another session is listing file names");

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
    bool listed = false;  // `file` is the file's entry in its directory's list
    std::list<std::string>::const_iterator file{};
};

// Names of one directory -> a number, hashed into one array (no
// allocation per name, so that building and dropping it stays cheap).  The
// names are views: their texts must outlive the index.
class CodepageNameIndex {
public:
    static const size_t none = static_cast<size_t>(-1);
    void reserve(size_t names);
    // False, and nothing changes, when the name is there already.
    bool insert(std::string_view name, size_t value);
    // The name's value, or none.
    size_t find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != none; }

private:
    struct Slot {
        size_t hash = 0;
        size_t entry = 0;  // 1 + its position in entries_, 0 while free
    };
    size_t slotOf(std::string_view name, size_t hash) const;
    void grow();
    std::vector<Slot> slots_;
    std::vector<std::pair<std::string_view, size_t>> entries_;
};

// How far the plan of one directory has got, so that planning can go on
// in a later slice.  Names are held as views into the directory's files,
// the table and `present`, which stay put until the plan is made.
struct CodepagePlanning {
    enum Stage { Reading, Indexing, Checking, Ordering, Planned };
    struct DirCloser {
        void operator()(DIR* dir) const;
    };
    struct Move {
        std::string_view name;    // what the file is called now
        std::string_view target;  // what it is to be called
        size_t blocker;           // the move of the file holding `target`, or none
        std::list<std::string>::const_iterator file;  // its entry in the directory's list
    };
    Stage stage = Reading;
    std::unique_ptr<DIR, DirCloser> dir;  // while the directory is read
    std::deque<std::string> read;         // the entries read from it
    std::list<std::string>::const_iterator file;
    std::vector<Move> moves;
    CodepageNameIndex listed;      // name -> its move, or none
    CodepageNameIndex finalNames;  // every new name
    CodepageNameIndex existing;    // every entry the directory has now
    std::vector<char> marks;
    std::list<std::string> temporaries;
    int temporaryNumber = 0;
    size_t next = 0;           // the next move to check or order
    std::vector<size_t> path;  // the chain being ordered, from its first move
    bool walked = false;       // its far end is found
    std::vector<CodepageStep> steps;
    int kept = 0;
};

// A renaming under way: first the planning of every directory, then the
// renames, and how far each has gone, so that it can go on in slices.
struct CodepageRun {
    bool active = false;
    CodepageDirectories* directories = nullptr;
    const CodepageTable* table = nullptr;
    // Taking the request's new names: the next table entry and its argument.
    bool assigning = false;
    CodepageTable::iterator assignEntry;
    const dbp_arg* assignArg = nullptr;
    // Planning: the directory being planned and how far it has got.
    bool planned = false;
    CodepageDirectories::iterator planning;
    bool planBegun = false;
    CodepagePlanning plan;
    std::vector<std::vector<CodepageStep>> plans;  // one per directory, in list order
    std::vector<int> kept;                         // files keeping their names, per directory
    // Then every step is looked at for staged copies it must not move.
    bool guarded = false;
    CodepageDirectories::iterator guarding;
    size_t guardIndex = 0;
    size_t guardStep = 0;
    CodepageDirectories::iterator directory;  // the one being renamed
    size_t index = 0;                         // its position in the list
    size_t step = 0;                          // its next step
    bool started = false;                     // its kept files counted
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
    // The session whose listing fills table and directories, slice by
    // slice (null: none under way).
    Process* lister = nullptr;
    int listerConnId = -1;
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

// Prepares `run` for every directory; planning is left to
// continueRenaming.
void startRenaming(const CodepageTable& table, CodepageDirectories& directories, CodepageRun& run);
// Plans every directory into `run` at once (nothing is renamed yet).  Null,
// or why nothing may be renamed (a pooled text).
const char* beginRenaming(const CodepageTable& table, CodepageDirectories& directories,
                          CodepageRun& run);
// Goes on from where `run` stopped, for about budgetMicroseconds (a
// negative budget: to the end): first the planning of every directory,
// then the renames (at least one per call).  No file is renamed before
// every directory is planned.  `finished` once every directory is done.
// Progress replies go to the session; each one sent raises the ack of
// `request` (may be null), which runs again for the next slice.  Null or
// the first failure's text (pooled); a failure or a refusal ends the run.
const char* continueRenaming(CodepageRun& run, Process* session, dbp_packet* request,
                             long long budgetMicroseconds, bool& finished);

// Renames every listed file of every directory to its new name.  Every
// directory is planned before anything is renamed, so that a refused name
// renames nothing at all.  Each file handled (renamed or keeping its name)
// grows `renamed`; with a session, about once a second a progress reply
// ('A','S' for 'F','P', I count) is sent to it.  The names of a handled
// directory are used up.  Null or the first failure's text (pooled).
const char* renameFiles(CodepageTable& table, CodepageDirectories& directories, Process* session);

// The 'P' request.  A renaming (taking the new names, planning, renaming)
// goes on in slices of about 10 ms, the request parked between them
// (deferred kind DeferredCodepage), and a listing (reading the subtree,
// entering the names, building the reply) in slices of about 5 ms
// (DeferredListing), so that other sessions are served meanwhile.  While
// one session lists or renames, the others' 'P' requests are refused.  Null, or an error text that ends
// the session.
const char* serverProcessCodepagePacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
