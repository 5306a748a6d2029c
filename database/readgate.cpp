// Readers and changers of directories kept apart: published item versions,
// commits' renames under way, and listings under way.
#include "database/readgate.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/session_hooks.h"

namespace KorvadProtocol {

namespace {

// Commits, pending items, listings and tree jobs are all held under this normalised key, so a raw
// name has to pass through here before it is compared with one of them.
std::string keyOf(const std::string& name) { return db_normalise_name(name); }

// `inner` is `outer` or lies below it ("" is the data directory).
bool atOrBelow(const std::string& inner, const std::string& outer)
{
    if (outer.empty()) return true;
    // The slash test keeps out names that merely begin alike: with outer "a/b", inner "a/b/c" has
    // '/' at index 3 and lies below it, while "a/bc" has 'c' there and does not.
    return inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '/');
}

struct Commit {
    std::map<std::string, ItemVersion> bumpedTo;  // by item key
    std::set<std::string> busy;                   // directories and items while renaming
    bool renaming = false;
};

// An item whose bump some commit has not yet published.
struct Pending {
    std::string item;           // as the commit named it (its version file's path)
    ItemVersion shown;          // answered now; the highest number ever answered
    // A commit that bumped the item twice stands here twice; db_gate_commit_end removes both at
    // once.
    std::vector<GateId> bumps;  // commits that bumped it and have not ended
};

struct Listing {
    std::string directory;
    bool tree = false;
    bool covers(const std::string& key) const
    {
        return key == directory || (tree && atOrBelow(key, directory));
    }
};

struct Gate {
    // Commits and listings draw on one counter. It starts at 1 because 0 is what
    // db_gate_listing_begin returns for a session it has parked.
    GateId next = 1;
    std::map<GateId, Commit> commits;
    std::map<std::string, Pending> pending;
    std::map<GateId, Listing> listings;
    std::vector<int> sleepers;  // connection ids of the parked sessions
    std::vector<std::function<void()>> parkedCommits;
    // What the parked changes and commits wait to change: a listing that
    // would hold them back again waits behind them.
    std::vector<Listing> waitingChanges;
    std::map<int, std::string> treeJobs;  // by connection id, the tree changed
};

Gate& gate()
{
    static Gate g;
    return g;
}

void park(Process* session)
{
    gate().sleepers.push_back(sessionHooks().connectionId(session));
    sessionHooks().blockForLock(session);
}

// Everyone parked looks again; whoever must still wait parks anew.
void wakeAll()
{
    Gate& g = gate();
    std::vector<int> sleepers;
    // The list is taken out first, so that a session parking again lands in a fresh list and waits
    // for the next wake-up.
    sleepers.swap(g.sleepers);
    for (int id : sleepers)
        if (Process* session = sessionHooks().findProcess(id)) sessionHooks().unblock(session);
    // Cleared before the commits resume: one that must wait again enters its directories anew, and
    // entries left over would keep listings parked for nothing.
    g.waitingChanges.clear();
    std::vector<std::function<void()>> commits;
    commits.swap(g.parkedCommits);
    for (std::function<void()>& resume : commits) resume();
}

bool renamingIn(const std::string& key)
{
    for (const auto& c : gate().commits)
        if (c.second.renaming && c.second.busy.count(key)) return true;
    return false;
}

bool listed(const std::string& key)
{
    for (const auto& l : gate().listings)
        if (l.second.covers(key)) return true;
    return false;
}

// New contents whose number has been answered for older ones already: the
// item is bumped once more, above every number answered.
ItemVersion bumpAgain(const std::string& item)
{
    ItemVersion version(item.c_str());
    ++version;
    version.save();  // a failure is logged there
    return version;
}

}  // namespace

GateId db_gate_commit_start()
{
    Gate& g = gate();
    const GateId id = g.next++;
    g.commits[id];
    return id;
}

void db_gate_commit_bumped(GateId commit, const std::string& item, const ItemVersion& before,
                           const ItemVersion& after)
{
    Gate& g = gate();
    auto c = g.commits.find(commit);
    if (c == g.commits.end()) return;
    const std::string key = keyOf(item);
    auto found = g.pending.find(key);
    // The first bump records the version before it as the one to answer. Further bumps leave that
    // alone, as their contents are not in place yet either.
    if (found == g.pending.end()) found = g.pending.emplace(key, Pending{item, before, {}}).first;
    found->second.bumps.push_back(commit);
    c->second.bumpedTo.insert_or_assign(key, after);
}

bool db_gate_renames_begin(GateId commit, const std::set<std::string>& directories,
                           std::function<void()> resume)
{
    Gate& g = gate();
    auto c = g.commits.find(commit);
    if (c == g.commits.end()) return true;
    std::set<std::string> busy;
    for (const std::string& d : directories) busy.insert(keyOf(d));
    // Listings are checked before anything is marked busy, so a commit that has to wait does not
    // hold up the readers of its directories and items.
    if (resume) {
        for (const std::string& key : busy) {
            if (listed(key)) {
                g.parkedCommits.push_back(std::move(resume));
                // All its directories are entered, not just the one being listed, or new listings
                // of the others could start and delay it again.
                for (const std::string& k : busy) g.waitingChanges.push_back(Listing{k, false});
                return false;
            }
        }
    }
    for (const auto& item : c->second.bumpedTo) busy.insert(item.first);
    c->second.busy = std::move(busy);
    c->second.renaming = true;
    return true;
}

void db_gate_commit_end(GateId commit, bool renamed)
{
    Gate& g = gate();
    auto c = g.commits.find(commit);
    if (c == g.commits.end()) return;
    for (const auto& bumped : c->second.bumpedTo) {
        auto p = g.pending.find(bumped.first);
        if (p == g.pending.end()) continue;
        Pending& item = p->second;
        item.bumps.erase(std::remove(item.bumps.begin(), item.bumps.end(), commit),
                         item.bumps.end());
        // Without renames the contents are those already answered.
        if (renamed) {
            // New contents: a number never answered before.
            const ItemVersion& after = bumped.second;
            // Say the item stood at 5, commit A saved 6 and then B saved 7. If A ends first, shown
            // goes from 5 to 6, and when B ends the file's 7 is above that and holds. If B ends
            // first, shown becomes 7; when A ends, the file's 7 is not above it although the
            // contents changed again, so the item is bumped once more.
            if (!item.bumps.empty()) {
                item.shown = item.shown < after ? after : bumpAgain(item.item);
            } else {
                const ItemVersion onDisk(item.item.c_str());
                if (!(item.shown < onDisk)) bumpAgain(item.item);
            }
        }
        // With no commit left the entry goes, and db_gate_published_version sends readers back to
        // the version file.
        if (item.bumps.empty()) g.pending.erase(p);
    }
    const bool wasRenaming = c->second.renaming;
    g.commits.erase(c);
    // Waking comes after the erase: a resumed reader or commit would otherwise still find this
    // commit renaming.
    if (wasRenaming) wakeAll();
}

bool db_gate_reader_waits(Process* session, const std::string& directory)
{
    if (!renamingIn(keyOf(directory))) return false;
    park(session);
    return true;
}

bool db_gate_published_version(const std::string& item, ItemVersion& version)
{
    const Gate& g = gate();
    auto p = g.pending.find(keyOf(item));
    if (p == g.pending.end()) return false;
    version = p->second.shown;
    return true;
}

void db_gate_version_told(const std::string& item, const ItemVersion& version)
{
    auto p = gate().pending.find(keyOf(item));
    // Shown is only raised here, so an older number cannot replace a higher one already answered.
    if (p != gate().pending.end() && p->second.shown < version) p->second.shown = version;
}

GateId db_gate_listing_begin(Process* session, const std::string& directory, bool tree)
{
    Gate& g = gate();
    const Listing listing{keyOf(directory), tree};
    for (const auto& c : g.commits) {
        if (!c.second.renaming) continue;
        for (const std::string& key : c.second.busy) {
            if (listing.covers(key)) {
                park(session);
                return 0;
            }
        }
    }
    // A job and a listing clash when one lies within the other: a job on "a/b" stops a listing of
    // "a/b/c" and a tree listing of "a", but not a plain listing of "a".
    for (const auto& job : g.treeJobs) {
        if (atOrBelow(listing.directory, job.second) ||
            (listing.tree && atOrBelow(job.second, listing.directory))) {
            park(session);
            return 0;
        }
    }
    for (const Listing& change : g.waitingChanges) {
        if (listing.covers(change.directory) ||
            (change.tree && atOrBelow(listing.directory, change.directory))) {
            park(session);
            return 0;
        }
    }
    const GateId id = g.next++;
    g.listings.emplace(id, listing);
    return id;
}

void db_gate_listing_end(GateId listing)
{
    if (!listing || !gate().listings.erase(listing)) return;
    wakeAll();
}

void db_gate_tree_job_begin(Process* session, const std::string& tree)
{
    gate().treeJobs[sessionHooks().connectionId(session)] = keyOf(tree);
}

void db_gate_tree_job_end(Process* session)
{
    if (gate().treeJobs.erase(sessionHooks().connectionId(session))) wakeAll();
}

void db_gate_end_listings()
{
    // With no listing left, a parked commit that asks again passes. A later db_gate_listing_end
    // with an old id finds nothing and wakes nobody.
    gate().listings.clear();
    wakeAll();
}

bool db_gate_change_waits(Process* session, const std::string& directory, bool tree)
{
    const std::string key = keyOf(directory);
    bool waits = listed(key);
    // A plain change is stopped by a listing that covers the directory itself, a tree change also
    // by one of a directory further down.
    if (!waits && tree) {
        for (const auto& l : gate().listings)
            if (atOrBelow(l.second.directory, key)) waits = true;
    }
    if (waits) {
        gate().waitingChanges.push_back(Listing{key, tree});
        park(session);
    }
    return waits;
}

std::string db_gate_directory_of(const std::string& name)
{
    const std::string key = keyOf(name);
    // "a/b/c" gives "a/b"; "a" has no slash and gives "".
    const std::string::size_type slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

void db_gate_reset()
{
    // The counter is kept, so an id from before the reset cannot match a commit or listing begun
    // later. Parked sessions and commits are dropped without being woken.
    Gate& g = gate();
    g.commits.clear();
    g.pending.clear();
    g.listings.clear();
    g.sleepers.clear();
    g.parkedCommits.clear();
    g.waitingChanges.clear();
    g.treeJobs.clear();
}

}  // namespace KorvadProtocol
