#ifndef KORVA_DATABASE_READGATE_H
#define KORVA_DATABASE_READGATE_H
// What a reader is answered belongs to one moment.
//
// A commit bumps its items' versions on disk before it renames its new
// copies (a crash then leaves a version bumped for nothing, never new
// files under an old number), yet the sessions are answered the version
// from before until the renames have ended: old number with old files, or
// new number with new files.  While a commit's renames of a directory are
// under way, its readers (a listing, an existence test, the item's
// version) wait, parked as for a lock, and wake when the renames end.
//
// A listing reads its directory (or tree) in slices; meanwhile the
// changes of its entries (renames, deletes, creates, a commit's renames)
// wait for it, so that it shows the directory as it was at one moment.
//
// Names are relative to the data directory, in any spelling; the data
// directory itself is "" or "/".  Loop thread only.

#include <functional>
#include <set>
#include <string>

class ItemVersion;

namespace KorvadProtocol {

class Process;

typedef unsigned long long GateId;

// ---- commits ------------------------------------------------------------------

GateId db_gate_commit_start();
// The commit saved the item's version bumped from `before` to `after`.
void db_gate_commit_bumped(GateId commit, const std::string& item, const ItemVersion& before,
                           const ItemVersion& after);
// The commit's renames in `directories` are to begin.  True: they are
// under way (readers of those directories and of the commit's items wait).
// False: a listing reads one of them; `resume` is called, on the loop
// thread, once the listings have ended, and the commit asks again.  A
// commit that cannot wait passes no resume: its renames begin at once.
bool db_gate_renames_begin(GateId commit, const std::set<std::string>& directories,
                           std::function<void()> resume);
// The commit has ended (renamed: a file of it was moved into place): its
// versions are the ones answered now, and its waiting readers wake.
void db_gate_commit_end(GateId commit, bool renamed);

// ---- readers ------------------------------------------------------------------

// True when a commit's renames of the directory (or item) are under way:
// the session sleeps (PROC_WAIT_LOCK) and its request runs again when they
// have ended.
bool db_gate_reader_waits(Process* session, const std::string& directory);
// The version to answer for the item while a commit's bump of it is not
// yet answered: true and `version` set; false when the file's holds.
bool db_gate_published_version(const std::string& item, ItemVersion& version);

// The item's version was bumped and told outside a commit (a change
// notification): while a commit's bump of it is not yet answered, this one
// is, being the number the contents now have been told under.
void db_gate_version_told(const std::string& item, const ItemVersion& version);

// ---- listings -----------------------------------------------------------------

// Begins a listing of the directory (with tree, of all below it too).  0
// when a commit's renames are under way there, or a change there waits
// for another listing (it goes first): the session sleeps as above.
GateId db_gate_listing_begin(Process* session, const std::string& directory, bool tree);
void db_gate_listing_end(GateId listing);
// True when a listing reads the directory (with tree: it or any directory
// below it): a change of its entries waits, the session sleeps and its
// request runs again when the listing has ended.
bool db_gate_change_waits(Process* session, const std::string& directory, bool tree = false);

// A tree job of the session (a copy into the tree, or its delete) runs in
// a child: listings of the tree or of anything below it wait until it has
// ended.
void db_gate_tree_job_begin(Process* session, const std::string& tree);
// The session's tree job has ended (or the session has).
void db_gate_tree_job_end(Process* session);

// The server stops: no listing is read any further, and the commits
// that wait for one go on.
void db_gate_end_listings();

// The directory that holds a name, normalised ("" the data directory).
std::string db_gate_directory_of(const std::string& name);

// Everything forgotten (tests).
void db_gate_reset();

}  // namespace KorvadProtocol

#endif
