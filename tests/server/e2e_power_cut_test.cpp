// End to end: commits survive a power cut.  A kill leaves the page cache
// behind, so no kill can show a flush the server forgot.  Here the
// file-system calls of a few commits are recorded from outside korvad, as
// the kernel sees them (ptrace); from that record come the states a power
// cut may leave: data not followed by a flush of its file may be lost,
// whole or in part; a directory entry made, moved or removed and not
// followed by a flush of its directory may be undone; what was flushed
// stays.  Each state is written into a data directory, korvad is started
// on it, and then: every acknowledged commit is there whole, with its
// version bump; every other commit is whole or absent; no item's version
// is below one handed out.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zlib.h>

#include "database/DatabaseCache.h"
#include "support/file_session.h"
#include "support/syscall_tracer.h"

using namespace filetest;

namespace {

// ---- the record --------------------------------------------------------------------

// One call that changed the data directory, as far as a power cut cares.
// Paths are relative to the data directory ("" is the directory itself).
struct FsOp {
    enum Kind {
        Create,
        Mkdir,
        Rename,
        Link,
        Unlink,
        Rmdir,
        Write,
        Truncate,
        FileSync,
        DirSync,
        SyncAll
    };
    Kind kind = Write;
    std::string path;      // the entry; a directory flushed
    std::string to;        // Rename, Link: the new entry
    int inode = -1;        // Create, Write, Truncate, FileSync
    long long offset = 0;  // Write; Truncate: the new size
    std::string bytes;
    // Event numbers of the recorder: the call entered and returned.
    unsigned long long entered = 0, ended = 0;
    std::string call;

    bool isSync() const { return kind == FileSync || kind == DirSync || kind == SyncAll; }
    bool isData() const { return kind == Write || kind == Truncate; }
    std::string describe() const
    {
        std::string what = call + " ";
        if (kind == Write)
            what += "inode " + std::to_string(inode) + " at " + std::to_string(offset) + ", " +
                    std::to_string(bytes.size()) + " bytes";
        else if (kind == Truncate || kind == FileSync)
            what += "inode " + std::to_string(inode);
        else
            what += "'" + path + "'" + (to.empty() ? "" : " -> '" + to + "'");
        return what;
    }
};

// The data directory as it was when the record began, and every file
// (inode) the record knows, by number.
struct Tree {
    std::set<std::string> dirs;
    std::map<std::string, int> files;  // entry -> inode
    std::vector<std::string> content;  // by inode
};

struct Inodes {
    std::vector<unsigned long long> real;  // the file system's inode number
    std::vector<size_t> bornAt;            // index of the op that made it (0: before)
    std::map<std::pair<dev_t, ino_t>, int> byReal;
};

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The tree under `data` with its files' contents; every file gets an inode.
void snapshot(const std::string& data, const std::string& relative, Tree& tree, Inodes& inodes)
{
    tree.dirs.insert(relative);
    DIR* d = ::opendir((data + relative).c_str());
    if (!d) return;
    std::vector<std::string> leaves;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            leaves.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& leaf : leaves) {
        const std::string rel = relative + "/" + leaf;
        struct stat st;
        if (::lstat((data + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            snapshot(data, rel, tree, inodes);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        auto known = inodes.byReal.find({st.st_dev, st.st_ino});
        if (known != inodes.byReal.end()) {
            tree.files[rel] = known->second;
            continue;
        }
        const int inode = static_cast<int>(tree.content.size());
        tree.content.push_back(slurp(data + rel));
        inodes.real.push_back(st.st_ino);
        inodes.bornAt.push_back(0);
        inodes.byReal[{st.st_dev, st.st_ino}] = inode;
        tree.files[rel] = inode;
    }
}

// Traces every thread of a korvad (ptrace, from a thread of its own: ptrace
// answers only the thread that attached) and records each call that
// changes a file or directory of the data directory or flushes one.  Calls
// through any path count: stdio's writes, the C library's, the server's.
class FsRecorder {
public:
    FsRecorder(int pid, const std::string& data, Tree& tree, Inodes& inodes)
        : pid_(pid),
          data_(data),
          real_(resolved(data)),
          tree_(tree),
          inodes_(inodes),
          tracer_(pid, [this](int tid, const __ptrace_syscall_info& info) {
              ++events_;
              if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entry(tid, info);
              if (info.op == PTRACE_SYSCALL_INFO_EXIT) exit(tid, info);
              return true;
          })
    {}
    ~FsRecorder() { finish(); }

    bool attached() const { return tracer_.attached(); }
    // The number of the last event seen: a reply the test has read was
    // sent before every later event.
    unsigned long long now() const { return events_; }
    void finish() { tracer_.finish(); }
    std::vector<FsOp> ops() const
    {
        std::lock_guard<std::mutex> hold(guard_);
        return ops_;
    }
    size_t count(const std::function<bool(const FsOp&)>& which) const
    {
        std::lock_guard<std::mutex> hold(guard_);
        return static_cast<size_t>(std::count_if(ops_.begin(), ops_.end(), which));
    }
    // Calls on the data directory this record cannot stand for.
    std::vector<std::string> problems() const
    {
        std::lock_guard<std::mutex> hold(guard_);
        return problems_;
    }

private:
    struct InCall {
        unsigned long long nr = 0;
        unsigned long long args[6] = {};
        unsigned long long entered = 0;
        std::string path, to;  // absolute
        bool existed = false;
    };

    static std::string resolved(const std::string& path)
    {
        char buffer[PATH_MAX];
        return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
    }
    static std::string memory(int tid, unsigned long long address, size_t size)
    {
        return korvatest::SyscallTracer::memory(tid, address, size);
    }
    static std::string text(int tid, unsigned long long address)
    {
        return korvatest::SyscallTracer::text(tid, address);
    }
    std::string link(const std::string& path)
    {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    std::string fdPath(int fd)
    {
        return "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    }

    static std::string normalise(const std::string& path)
    {
        std::vector<std::string> parts;
        std::stringstream in(path);
        std::string part;
        while (std::getline(in, part, '/')) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
        std::string out;
        for (const std::string& p : parts) out += "/" + p;
        return out.empty() ? "/" : out;
    }
    std::string absolute(int tid, long long dirfd, const std::string& path)
    {
        if (!path.empty() && path[0] == '/') return normalise(path);
        const std::string base = dirfd == AT_FDCWD ? link("/proc/" + std::to_string(tid) + "/cwd")
                                                   : link(fdPath(static_cast<int>(dirfd)));
        return normalise(base + "/" + path);
    }
    // The path relative to the data directory; false when outside it.
    bool relative(const std::string& absolute, std::string& out) const
    {
        for (const std::string& root : {normalise(data_), normalise(real_)}) {
            if (root.size() < 2) continue;
            if (absolute == root) {
                out.clear();
                return true;
            }
            if (absolute.compare(0, root.size() + 1, root + "/") == 0) {
                out = absolute.substr(root.size());
                return true;
            }
        }
        return false;
    }
    // The inode a descriptor leads to; -1 when the record does not know it.
    int inodeOf(int fd, struct stat* st = nullptr)
    {
        struct stat s;
        if (::stat(fdPath(fd).c_str(), &s) != 0) return -1;
        if (st) *st = s;
        auto known = inodes_.byReal.find({s.st_dev, s.st_ino});
        return known == inodes_.byReal.end() ? -1 : known->second;
    }
    long long position(int fd)
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(fd));
        std::string key;
        long long value = -1;
        while (in >> key) {
            if (key == "pos:") {
                in >> value;
                break;
            }
        }
        return value;
    }

    void add(FsOp op, const InCall& call, const char* name)
    {
        op.entered = call.entered;
        op.ended = events_;
        op.call = name;
        std::lock_guard<std::mutex> hold(guard_);
        if (op.kind == FsOp::Create) inodes_.bornAt.push_back(ops_.size());
        ops_.push_back(std::move(op));
    }
    void problem(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(guard_);
        problems_.push_back(what);
    }

    void entry(int tid, const __ptrace_syscall_info& info)
    {
        InCall& c = calls_[tid];
        c = InCall();
        c.nr = info.entry.nr;
        std::copy(info.entry.args, info.entry.args + 6, c.args);
        c.entered = events_;
        const auto* a = c.args;
        const auto at = [](unsigned long long v) {
            return static_cast<long long>(static_cast<int>(v));
        };
        switch (c.nr) {
        case SYS_open:
        case SYS_creat:
        case SYS_truncate:
        case SYS_unlink:
        case SYS_rmdir:
        case SYS_mkdir: c.path = absolute(tid, AT_FDCWD, text(tid, a[0])); break;
        case SYS_openat:
        case SYS_unlinkat:
        case SYS_mkdirat: c.path = absolute(tid, at(a[0]), text(tid, a[1])); break;
        case SYS_rename:
        case SYS_link:
            c.path = absolute(tid, AT_FDCWD, text(tid, a[0]));
            c.to = absolute(tid, AT_FDCWD, text(tid, a[1]));
            break;
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_linkat:
            c.path = absolute(tid, at(a[0]), text(tid, a[1]));
            c.to = absolute(tid, at(a[2]), text(tid, a[3]));
            break;
        case SYS_symlink: c.to = absolute(tid, AT_FDCWD, text(tid, a[1])); break;
        case SYS_symlinkat: c.to = absolute(tid, at(a[1]), text(tid, a[2])); break;
        default: break;
        }
        struct stat st;
        if (!c.path.empty()) c.existed = ::lstat(c.path.c_str(), &st) == 0;
    }

    void exit(int tid, const __ptrace_syscall_info& info)
    {
        auto found = calls_.find(tid);
        if (found == calls_.end() || info.exit.is_error) return;
        const InCall& c = found->second;
        const long long result = info.exit.rval;
        const auto* a = c.args;
        std::string rel, relTo;
        const bool inside = !c.path.empty() && relative(c.path, rel);
        const bool insideTo = !c.to.empty() && relative(c.to, relTo);
        FsOp op;
        switch (c.nr) {
        case SYS_open:
        case SYS_openat:
        case SYS_creat: {
            const unsigned long long flags = c.nr == SYS_creat  ? (O_CREAT | O_WRONLY | O_TRUNC)
                                             : c.nr == SYS_open ? a[1]
                                                                : a[2];
            struct stat st {};
            const int inode = inodeOf(static_cast<int>(result), &st);
            if (!S_ISREG(st.st_mode)) return;
            if ((flags & O_CREAT) && !c.existed && inside) {
                op.kind = FsOp::Create;
                op.path = rel;
                op.inode = static_cast<int>(tree_.content.size());
                tree_.content.emplace_back();
                inodes_.real.push_back(st.st_ino);
                inodes_.byReal[{st.st_dev, st.st_ino}] = op.inode;
                return add(op, c, "open (create)");
            }
            if (!(flags & O_TRUNC)) return;
            if (inode < 0) {
                if (inside) problem("truncating open of a file made outside the record: " + rel);
                return;
            }
            op.kind = FsOp::Truncate;
            op.inode = inode;
            return add(op, c, "open (truncate)");
        }
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2: {
            if (result <= 0) return;
            const int fd = static_cast<int>(a[0]);
            op.inode = inodeOf(fd);
            if (op.inode < 0) return;
            op.kind = FsOp::Write;
            if (c.nr == SYS_write || c.nr == SYS_pwrite64) {
                op.bytes = memory(tid, a[1], static_cast<size_t>(result));
            } else {
                const size_t count = static_cast<size_t>(a[2]);
                const std::string vectors = memory(tid, a[1], count * sizeof(iovec));
                for (size_t i = 0;
                     i * sizeof(iovec) < vectors.size() && op.bytes.size() < size_t(result); ++i) {
                    iovec v;
                    std::memcpy(&v, vectors.data() + i * sizeof(iovec), sizeof v);
                    const size_t want = std::min(v.iov_len, size_t(result) - op.bytes.size());
                    op.bytes += memory(tid, reinterpret_cast<unsigned long long>(v.iov_base), want);
                }
            }
            const bool positioned = c.nr == SYS_pwrite64 || c.nr == SYS_pwritev ||
                                    (c.nr == SYS_pwritev2 && static_cast<long long>(a[3]) != -1);
            op.offset = positioned ? static_cast<long long>(a[3]) : position(fd) - result;
            if (op.offset < 0 || op.bytes.size() != size_t(result)) {
                problem("a write the record could not read");
                return;
            }
            return add(op, c, c.nr == SYS_write ? "write" : "pwrite");
        }
        case SYS_fsync:
        case SYS_fdatasync: {
            struct stat st {};
            const int fd = static_cast<int>(a[0]);
            const int inode = inodeOf(fd, &st);
            const char* name = c.nr == SYS_fsync ? "fsync" : "fdatasync";
            if (S_ISDIR(st.st_mode)) {
                if (!relative(link(fdPath(fd)), rel)) return;
                op.kind = FsOp::DirSync;
                op.path = rel;
                return add(op, c, name);
            }
            if (inode < 0) return;
            op.kind = FsOp::FileSync;
            op.inode = inode;
            return add(op, c, name);
        }
        case SYS_sync:
        case SYS_syncfs: op.kind = FsOp::SyncAll; return add(op, c, "sync");
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_link:
        case SYS_linkat: {
            if (!inside && !insideTo) return;
            const bool rename = c.nr != SYS_link && c.nr != SYS_linkat;
            if (inside != insideTo || (c.nr == SYS_renameat2 && (a[4] & RENAME_EXCHANGE))) {
                problem("a rename the record cannot stand for: " + c.path + " -> " + c.to);
                return;
            }
            op.kind = rename ? FsOp::Rename : FsOp::Link;
            op.path = rel;
            op.to = relTo;
            return add(op, c, rename ? "rename" : "link");
        }
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_rmdir: {
            if (!inside) return;
            const bool directory =
                c.nr == SYS_rmdir || (c.nr == SYS_unlinkat && (a[2] & AT_REMOVEDIR));
            op.kind = directory ? FsOp::Rmdir : FsOp::Unlink;
            op.path = rel;
            return add(op, c, directory ? "rmdir" : "unlink");
        }
        case SYS_mkdir:
        case SYS_mkdirat:
            if (!inside) return;
            op.kind = FsOp::Mkdir;
            op.path = rel;
            return add(op, c, "mkdir");
        case SYS_truncate:
        case SYS_ftruncate: {
            struct stat st;
            op.inode =
                c.nr == SYS_ftruncate ? inodeOf(static_cast<int>(a[0]))
                : ::lstat(c.path.c_str(), &st) == 0 && inodes_.byReal.count({st.st_dev, st.st_ino})
                    ? inodes_.byReal[{st.st_dev, st.st_ino}]
                    : -1;
            if (op.inode < 0) return;
            op.kind = FsOp::Truncate;
            op.offset = static_cast<long long>(a[1]);
            return add(op, c, "truncate");
        }
        case SYS_fallocate:
        case SYS_copy_file_range:
        case SYS_sendfile:
            if (inodeOf(static_cast<int>(c.nr == SYS_copy_file_range ? a[2] : a[0])) >= 0)
                problem("a call the record cannot stand for: " + std::to_string(c.nr));
            return;
        case SYS_symlink:
        case SYS_symlinkat:
            if (insideTo) problem("a symbolic link made in the data directory: " + relTo);
            return;
        default: return;
        }
    }

    int pid_;
    std::string data_, real_;
    Tree& tree_;
    Inodes& inodes_;
    std::map<int, InCall> calls_;
    mutable std::mutex guard_;
    std::vector<FsOp> ops_;
    std::vector<std::string> problems_;
    std::atomic<unsigned long long> events_{0};
    korvatest::SyscallTracer tracer_;  // last: it calls the members above
};

// ---- the states a power cut may leave ---------------------------------------------

enum class Fate : char { Keep, Drop, Torn };

// A disk writes a sector whole or not at all: a torn write keeps its
// sectors up to the one in which its middle falls; 0 for a write that
// cannot tear (within one sector).
constexpr long long kSector = 512;
size_t tornLength(const FsOp& op)
{
    const long long end = op.offset + static_cast<long long>(op.bytes.size());
    const long long middle = op.offset + static_cast<long long>(op.bytes.size()) / 2;
    const long long cut = middle / kSector * kSector;
    if (cut <= op.offset || cut >= end) return 0;
    return static_cast<size_t>(cut - op.offset);
}

// The ops [0, cut) applied to the tree, each as its fate says: a torn
// write leaves its sectors before the middle.
Tree replay(const Tree& start, const std::vector<FsOp>& ops, size_t cut,
            const std::vector<Fate>& fates)
{
    Tree t = start;
    const auto hasDir = [&t](const std::string& d) { return t.dirs.count(d) != 0; };
    for (size_t i = 0; i < cut; ++i) {
        const FsOp& op = ops[i];
        if (fates[i] == Fate::Drop) continue;
        switch (op.kind) {
        case FsOp::Create:
            if (hasDir(parentOf(op.path)) && !t.files.count(op.path)) t.files[op.path] = op.inode;
            break;
        case FsOp::Mkdir:
            if (hasDir(parentOf(op.path))) t.dirs.insert(op.path);
            break;
        case FsOp::Rename: {
            auto file = t.files.find(op.path);
            if (file != t.files.end() && hasDir(parentOf(op.to)) && !hasDir(op.to)) {
                const int inode = file->second;
                t.files.erase(file);
                t.files[op.to] = inode;
            } else if (hasDir(op.path) && !op.path.empty() && hasDir(parentOf(op.to))) {
                const std::string from = op.path + "/";
                Tree moved = t;
                moved.dirs.clear();
                moved.files.clear();
                for (const std::string& d : t.dirs)
                    moved.dirs.insert(d == op.path ? op.to
                                      : d.compare(0, from.size(), from) == 0
                                          ? op.to + d.substr(op.path.size())
                                          : d);
                for (const auto& f : t.files)
                    moved.files[f.first.compare(0, from.size(), from) == 0
                                    ? op.to + f.first.substr(op.path.size())
                                    : f.first] = f.second;
                t.dirs.swap(moved.dirs);
                t.files.swap(moved.files);
            }
            break;
        }
        case FsOp::Link: {
            auto file = t.files.find(op.path);
            if (file != t.files.end() && hasDir(parentOf(op.to)) && !t.files.count(op.to))
                t.files[op.to] = file->second;
            break;
        }
        case FsOp::Unlink: t.files.erase(op.path); break;
        case FsOp::Rmdir: {
            const std::string inner = op.path + "/";
            bool empty = true;
            for (const auto& f : t.files) empty = empty && f.first.compare(0, inner.size(), inner);
            for (const std::string& d : t.dirs) empty = empty && d.compare(0, inner.size(), inner);
            if (empty) t.dirs.erase(op.path);
            break;
        }
        case FsOp::Write: {
            std::string& bytes = t.content[static_cast<size_t>(op.inode)];
            const size_t length = fates[i] == Fate::Torn ? tornLength(op) : op.bytes.size();
            const size_t at = static_cast<size_t>(op.offset);
            if (bytes.size() < at + length) bytes.resize(at + length, '\0');
            bytes.replace(at, length, op.bytes, 0, length);
            break;
        }
        case FsOp::Truncate:
            t.content[static_cast<size_t>(op.inode)].resize(static_cast<size_t>(op.offset), '\0');
            break;
        default: break;
        }
    }
    return t;
}

// For each op, the index of the op by which it is on disk for good (a
// flush of its file, or of its entry's directory, begun after it ended),
// or ops.size() when it never is.  A rename needs both directories flushed.
std::vector<size_t> durableFrom(const std::vector<FsOp>& ops)
{
    const auto firstFlush = [&ops](size_t i, const std::function<bool(const FsOp&)>& covers) {
        for (size_t j = i + 1; j < ops.size(); ++j)
            if (ops[j].isSync() && ops[j].entered > ops[i].ended &&
                (ops[j].kind == FsOp::SyncAll || covers(ops[j])))
                return j;
        return ops.size();
    };
    const auto directory = [](const std::string& d) {
        return [d](const FsOp& s) { return s.kind == FsOp::DirSync && s.path == d; };
    };
    std::vector<size_t> out(ops.size(), ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        const FsOp& op = ops[i];
        switch (op.kind) {
        case FsOp::Write:
        case FsOp::Truncate:
            out[i] = firstFlush(i, [&op](const FsOp& s) {
                return s.kind == FsOp::FileSync && s.inode == op.inode;
            });
            break;
        case FsOp::Create:
        case FsOp::Mkdir:
        case FsOp::Unlink:
        case FsOp::Rmdir: out[i] = firstFlush(i, directory(parentOf(op.path))); break;
        case FsOp::Link: out[i] = firstFlush(i, directory(parentOf(op.to))); break;
        case FsOp::Rename:
            out[i] = std::max(firstFlush(i, directory(parentOf(op.path))),
                              firstFlush(i, directory(parentOf(op.to))));
            break;
        default: out[i] = i; break;
        }
    }
    return out;
}

struct CrashState {
    size_t cut = 0;               // ops before it happened
    unsigned long long time = 0;  // the cut's moment, in recorder events
    std::vector<Fate> fates;
    std::string label;
};

// The states a power cut may leave, a bounded sample chosen the same way
// every run.  A cut is taken just before each flush returns (and after the
// last op): what is lost at other moments is lost there too.  At each cut,
// with the ops not yet on disk for good (the pending ones; "recent": those
// since the cut before):
//  - all pending kept (what a kill leaves) and all pending lost;
//  - the recent ones cut after each of them in turn, with the older
//    pending ones kept, and again with them lost;
//  - each recent one lost alone, and each older rename; the last recent
//    write of each file torn (whole sectors), the rest kept;
//  - before each recent rename, the recent calls from there lost and with
//    them the older pending ones of one file's data or one directory's
//    entries;
//  - the pending data lost with every entry kept, and the other way round.
std::vector<CrashState> crashStates(const std::vector<FsOp>& ops)
{
    const std::vector<size_t> durable = durableFrom(ops);
    std::vector<CrashState> out;
    size_t previous = 0;
    for (size_t cut = 0; cut <= ops.size(); ++cut) {
        if (cut < ops.size() && !ops[cut].isSync()) continue;
        const std::string where = cut < ops.size() ? "power cut before #" + std::to_string(cut) +
                                                         " " + ops[cut].describe() + " returned"
                                                   : "power cut after the last call";
        const unsigned long long time = cut < ops.size() ? ops[cut].ended : ULLONG_MAX;
        std::vector<size_t> pending, recent;
        for (size_t i = 0; i < cut; ++i) {
            if (ops[i].isSync() || durable[i] < cut) continue;
            pending.push_back(i);
            if (i >= previous) recent.push_back(i);
        }
        previous = cut + 1;
        const auto add = [&](const std::string& how, const std::function<Fate(size_t)>& fate) {
            CrashState s;
            s.cut = cut;
            s.time = time;
            s.label = where + ", " + how;
            s.fates.assign(cut, Fate::Keep);
            for (size_t i : pending) s.fates[i] = fate(i);
            out.push_back(std::move(s));
        };
        const auto isRecent = [&recent](size_t i) {
            return std::binary_search(recent.begin(), recent.end(), i);
        };
        add("all unflushed kept", [](size_t) { return Fate::Keep; });
        add("all unflushed lost", [](size_t) { return Fate::Drop; });
        for (size_t k = 0; k < recent.size(); ++k) {
            const size_t from = recent[k];
            const std::string after = "recent calls lost from #" + std::to_string(from);
            add(after,
                [&](size_t i) { return isRecent(i) && i >= from ? Fate::Drop : Fate::Keep; });
            if (pending.size() > recent.size())
                add(after + ", older unflushed lost too",
                    [&](size_t i) { return !isRecent(i) || i >= from ? Fate::Drop : Fate::Keep; });
            add("#" + std::to_string(from) + " lost alone",
                [&](size_t i) { return i == from ? Fate::Drop : Fate::Keep; });
            // The last write of a file is the one a cut tears.
            bool last = ops[from].kind == FsOp::Write;
            for (size_t j = k + 1; last && j < recent.size(); ++j)
                last = !(ops[recent[j]].kind == FsOp::Write &&
                         ops[recent[j]].inode == ops[from].inode);
            if (last && tornLength(ops[from]) > 0)
                add("#" + std::to_string(from) + " torn",
                    [&](size_t i) { return i == from ? Fate::Torn : Fate::Keep; });
        }
        // A rename not yet on disk undone alone, however old.
        for (size_t i : pending)
            if (!isRecent(i) && ops[i].kind == FsOp::Rename)
                add("#" + std::to_string(i) + " undone alone",
                    [i](size_t j) { return j == i ? Fate::Drop : Fate::Keep; });
        // Where the recent calls rename: cut before each rename, with the
        // older pending calls of one file's data or one directory's entries
        // lost (the record of the commit, the names of its new copies).
        std::map<std::string, std::set<size_t>> groups;
        for (size_t i : pending)
            if (!isRecent(i))
                groups[ops[i].isData()
                           ? "data of inode " + std::to_string(ops[i].inode)
                           : "entries of '" +
                                 parentOf(ops[i].kind == FsOp::Link || ops[i].kind == FsOp::Rename
                                              ? ops[i].to
                                              : ops[i].path) +
                                 "'"]
                    .insert(i);
        for (size_t from : recent) {
            if (ops[from].kind != FsOp::Rename) continue;
            for (const auto& group : groups)
                add("recent calls lost from #" + std::to_string(from) + ", unflushed " +
                        group.first + " lost",
                    [&](size_t i) {
                        return group.second.count(i) || (isRecent(i) && i >= from) ? Fate::Drop
                                                                                   : Fate::Keep;
                    });
        }
        add("unflushed data lost, entries kept",
            [&](size_t i) { return ops[i].isData() ? Fate::Drop : Fate::Keep; });
        add("unflushed entries undone, data kept",
            [&](size_t i) { return ops[i].isData() ? Fate::Keep : Fate::Drop; });
    }
    return out;
}

// What tells two trees apart.
std::string fingerprint(const Tree& t)
{
    std::string out;
    for (const std::string& d : t.dirs) out += "d" + d + "\n";
    std::map<int, std::string> firstName;
    for (const auto& f : t.files) {
        const std::string& bytes = t.content[static_cast<size_t>(f.second)];
        auto first = firstName.emplace(f.second, f.first).first;
        out += "f" + f.first + " " + first->second + " " + std::to_string(bytes.size()) + " " +
               std::to_string(std::hash<std::string>()(bytes)) + "\n";
    }
    return out;
}

// ---- a state written out ----------------------------------------------------------

std::string crcText(const std::string& text)
{
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc));
    return hex;
}

// A commit record names each new copy by its inode, size and change time,
// which a tree written anew cannot keep: a whole record gets the new
// identity of each copy that is still the file it named (same inode of
// the record, same size), and one that matches nothing for the others.
// A record cut short stays as it is.
std::string remapRecord(const std::string& text, int recordInode, const Tree& t,
                        const Inodes& inodes, const std::string& dir)
{
    const size_t endLine = text.rfind("end ");
    if (endLine == std::string::npos || endLine == 0 || text[endLine - 1] != '\n') return text;
    const std::string body = text.substr(0, endLine);
    if (text.substr(endLine) != "end " + std::to_string(body.size()) + " " + crcText(body) + "\n")
        return text;
    std::string out;
    std::stringstream lines(body);
    std::string line;
    const size_t recordBorn = inodes.bornAt[static_cast<size_t>(recordInode)];
    while (std::getline(lines, line)) {
        int backup = 0, consumed = 0;
        unsigned long long real = 0;
        long long size = 0, seconds = 0, nanoseconds = 0;
        if (line.compare(0, 5, "file ") != 0 ||
            std::sscanf(line.c_str(), "file %d %llu %lld %lld %lld %n", &backup, &real, &size,
                        &seconds, &nanoseconds, &consumed) != 5) {
            out += line + "\n";
            continue;
        }
        const std::string name = line.substr(static_cast<size_t>(consumed));
        int named = -1;
        for (size_t i = 0; i < inodes.real.size(); ++i)
            if (inodes.real[i] == real && inodes.bornAt[i] <= recordBorn &&
                (named < 0 || inodes.bornAt[i] >= inodes.bornAt[static_cast<size_t>(named)]))
                named = static_cast<int>(i);
        auto copy = t.files.find(name + "n");
        struct stat st {};
        if (named >= 0 && copy != t.files.end() && copy->second == named &&
            static_cast<long long>(t.content[static_cast<size_t>(named)].size()) == size &&
            ::lstat((dir + name + "n").c_str(), &st) == 0) {
            real = st.st_ino;
            size = st.st_size;
            seconds = st.st_mtim.tv_sec;
            nanoseconds = st.st_mtim.tv_nsec;
        } else {
            real = 0;
            size = -1;
        }
        char fields[160];
        std::snprintf(fields, sizeof fields, "file %d %llu %lld %lld %lld ", backup, real, size,
                      seconds, nanoseconds);
        out += fields + name + "\n";
    }
    return out + "end " + std::to_string(out.size()) + " " + crcText(out) + "\n";
}

void writeTree(const Tree& t, const Inodes& inodes, const std::string& dir)
{
    korvatest::removeTree(dir);
    for (const std::string& d : t.dirs) ::mkdir((dir + d).c_str(), 0700);
    std::map<int, std::string> written;
    std::vector<std::pair<std::string, int>> records;
    for (const auto& f : t.files) {
        // The server record names the recorded server's port; each state
        // is checked on a port of its own, as a server moved elsewhere.
        if (parentOf(f.first).empty() &&
            f.first.compare(1, std::strlen(DB_serv_file), DB_serv_file) == 0)
            continue;
        auto first = written.find(f.second);
        if (first != written.end()) {
            if (::link((dir + first->second).c_str(), (dir + f.first).c_str()) == 0) continue;
        }
        spit(dir + f.first, t.content[static_cast<size_t>(f.second)]);
        written.emplace(f.second, f.first);
        const std::string folder = std::string("/") + KorvadProtocol::DB_commit_dir + "/";
        if (f.first.compare(0, folder.size(), folder) == 0 && f.first.size() > 4 &&
            f.first.compare(f.first.size() - 4, 4, ".rec") == 0)
            records.push_back(f);
    }
    // After every copy is written, so that their identities are final.
    for (const auto& r : records)
        spit(dir + r.first,
             remapRecord(t.content[static_cast<size_t>(r.second)], r.second, t, inodes, dir));
}

// ---- what the clients were told -----------------------------------------------------

struct Transaction {
    int client = 0;
    std::vector<std::pair<std::string, int>> files;  // name, cache policy
    std::map<std::string, std::string> contents;
    bool leaveOpen = false;  // the last file's handle still open at the commit
    // Recorder events: the Cache Close sent, its success read.
    unsigned long long closed = ULLONG_MAX, acked = ULLONG_MAX;
    // The version of each item the client was then told, and when.
    std::map<std::string, std::pair<long long, unsigned long long>> told;
};

std::string itemOf(const std::string& name)
{
    const std::string dir = parentOf(name);
    return dir.empty() ? "/" : dir;
}

std::mutex versionGuard;  // ItemVersion reads through process globals

// The item's version sequence in a data directory; -1 when unreadable.
long long versionIn(const std::string& data, const std::string& item)
{
    std::lock_guard<std::mutex> hold(versionGuard);
    static std::string dir;
    dir = data;
    db_data_dir = dir.c_str();
    ItemVersion::forgetKnown();
    ItemVersion version(item.c_str());
    if (!version.getLoadError().empty()) return -1;
    return static_cast<long long>((static_cast<unsigned long long>(version.MSInteger()) << 32) |
                                  version.LSInteger());
}

struct Oracle {
    std::vector<Transaction> transactions;
    std::map<std::string, std::string> before;  // a file's content when the record began
    std::map<std::string, long long> versionsBefore;

    // Notes the files and versions the transactions touch, as they are now.
    void noteBefore(const std::string& data)
    {
        for (const Transaction& t : transactions)
            for (const auto& f : t.files) {
                before[f.first] = slurp(data + f.first + "c");
                versionsBefore[itemOf(f.first)] = versionIn(data, itemOf(f.first));
            }
    }

    // The acknowledgements (and Closes) before `time`, as a text.
    std::string told(unsigned long long time) const
    {
        std::string out;
        for (const Transaction& t : transactions)
            out += t.acked < time ? 'A' : t.closed < time ? 'C' : '-';
        return out;
    }

    std::string describe(const std::string& name, const std::string& bytes) const
    {
        if (bytes == "<missing>") return "missing";
        if (bytes == before.at(name)) return "as before the record";
        for (size_t i = 0; i < transactions.size(); ++i) {
            auto c = transactions[i].contents.find(name);
            if (c != transactions[i].contents.end() && c->second == bytes)
                return "as transaction " + std::to_string(i + 1) + " wrote it";
        }
        return "torn or foreign (" + std::to_string(bytes.size()) + " bytes)";
    }

    // Empty when the restored data directory keeps every promise made
    // before `time`; else what it breaks.
    std::string check(const std::string& data, unsigned long long time) const
    {
        std::string failures;
        std::set<int> clients;
        for (const Transaction& t : transactions) clients.insert(t.client);
        for (int client : clients) {
            // Its transactions run one after another: the files hold what
            // the acknowledged ones left, or that and the next one whole.
            std::vector<const Transaction*> mine;
            for (const Transaction& t : transactions)
                if (t.client == client) mine.push_back(&t);
            size_t acked = 0;
            while (acked < mine.size() && mine[acked]->acked < time) ++acked;
            std::map<std::string, std::string> expected;
            for (const Transaction* t : mine)
                for (const auto& f : t->files) expected[f.first] = before.at(f.first);
            for (size_t i = 0; i < acked; ++i)
                for (const auto& f : mine[i]->contents) expected[f.first] = f.second;
            std::map<std::string, std::string> next = expected;
            const bool inFlight = acked < mine.size() && mine[acked]->closed < time;
            if (inFlight)
                for (const auto& f : mine[acked]->contents) next[f.first] = f.second;
            std::map<std::string, std::string> now;
            for (const auto& f : expected) now[f.first] = slurp(data + f.first + "c");
            if (now == expected || (inFlight && now == next)) continue;
            failures += "client " + std::to_string(client) + " (" + std::to_string(acked) +
                        " commits acknowledged" + (inFlight ? ", one more closed" : "") + "):";
            for (const auto& f : now)
                failures += " " + f.first + " " + describe(f.first, f.second) + ";";
            failures += "\n";
        }
        std::map<std::string, long long> least = versionsBefore;
        for (const Transaction& t : transactions) {
            if (t.acked >= time) continue;
            std::set<std::string> items;
            for (const auto& f : t.files) items.insert(itemOf(f.first));
            for (const std::string& item : items) ++least[item];
        }
        for (const Transaction& t : transactions)
            for (const auto& told : t.told)
                if (told.second.second < time && least[told.first] < told.second.first)
                    least[told.first] = told.second.first;
        for (const auto& item : least) {
            const long long now = versionIn(data, item.first);
            if (now < item.second)
                failures += "item " + item.first + ": version " + std::to_string(now) + ", below " +
                            std::to_string(item.second) + " handed out\n";
        }
        return failures;
    }
};

// ---- the test's course ---------------------------------------------------------------

std::string body(size_t transaction, const std::string& name)
{
    const std::string head = "transaction " + std::to_string(transaction) + " " + name + "\n";
    // Longer than one stdio buffer: the copy takes several writes.
    return head + pattern(9000 + 131 * transaction, static_cast<unsigned>(transaction)) + head;
}

// Stages a transaction's files (Open, a Write, the Close with the rest;
// a handle left open gets it all in Writes).  *open: that handle, or -1.
std::string stage(DbClient& c, Transaction& t, size_t number, int* open = nullptr)
{
    if (open) *open = -1;
    for (size_t i = 0; i < t.files.size(); ++i) {
        const std::string& name = t.files[i].first;
        const std::string bytes = body(number, name);
        t.contents[name] = bytes;
        Reply o = filetest::open(c, name, "wb", i == 0 ? 1 : -1, t.files[i].second);
        if (!o.ok()) return name + ": " + o.describe();
        const size_t half = bytes.size() / 2;
        const bool keep = t.leaveOpen && i + 1 == t.files.size() && open;
        Reply w = write(c, o.integer(0), bytes.substr(0, half));
        if (!w.ok()) return name + ": " + w.describe();
        Reply rest = keep ? write(c, o.integer(0), bytes.substr(half))
                          : closeHandle(c, o.integer(0), bytes.substr(half));
        if (!rest.ok()) return name + ": " + rest.describe();
        if (keep) *open = o.integer(0);
    }
    return std::string();
}

// The items' versions the client is told now (File Version), noted with
// the time it was told.
void askVersions(DbClient& c, Transaction& t, unsigned long long now)
{
    for (const auto& f : t.files) {
        Request r('F', 'V', 1);
        r.s(itemOf(f.first));
        Reply v = call(c, r);
        ASSERT_TRUE(v.ok()) << v.describe();
        const std::string text = v.text();
        const std::string field = "<Sequence <";
        const size_t at = text.find(field);
        ASSERT_NE(at, std::string::npos) << text;
        t.told[itemOf(f.first)] = {std::stoll(text.substr(at + field.size()), nullptr, 16), now};
    }
}

// A commit record of the tree that start-up completes: whole, and naming
// a new copy that is there.
bool completesARecord(const Tree& t)
{
    const std::string folder = std::string("/") + KorvadProtocol::DB_commit_dir + "/";
    for (const auto& f : t.files) {
        if (f.first.compare(0, folder.size(), folder) != 0) continue;
        const std::string& text = t.content[static_cast<size_t>(f.second)];
        const size_t endLine = text.rfind("end ");
        if (endLine == std::string::npos || endLine == 0 ||
            text.substr(endLine) !=
                "end " + std::to_string(endLine) + " " + crcText(text.substr(0, endLine)) + "\n")
            continue;
        std::stringstream lines(text.substr(0, endLine));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t name = line.find(" /");
            if (line.compare(0, 5, "file ") == 0 && name != std::string::npos &&
                t.files.count(line.substr(name + 1) + "n"))
                return true;
        }
    }
    return false;
}

// What a start of korvad does to a tree: written into a data directory of
// its own, korvad is started on it with every call recorded from before
// its first instruction until it listens.
struct RecordedStart {
    Tree tree;  // as written
    Inodes inodes;
    std::vector<FsOp> ops;
    std::vector<std::string> problems;
};

bool listening(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

RecordedStart recordStart(const Tree& t, const Inodes& inodes)
{
    RecordedStart out;
    KorvadServer place;  // never started: its directories only
    const std::string dir = place.dataDir();
    writeTree(t, inodes, dir);
    snapshot(dir, "", out.tree, out.inodes);
    const unsigned short port = korvatest::freeLoopbackPort();
    const std::string program = std::string(KORVA_BINARY_DIR) + "/korvad";
    const std::vector<std::string> args = {
        program, "-s", dir, "-p", std::to_string(port), "-l", place.home() + "/korvad.log",
        "-L",    "1"};
    std::vector<std::string> env = {"HOME=" + place.home()};
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "KORVA", 5) &&
            std::strncmp(*e, "PORTNUMBER=", 11) && std::strncmp(*e, "SERVERDATA=", 11))
            env.push_back(*e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::raise(SIGSTOP);  // until the recorder has it
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
        out.problems.push_back("korvad could not be started stopped");
        return out;
    }
    {
        FsRecorder recorder(pid, dir, out.tree, out.inodes);
        if (!recorder.attached()) out.problems.push_back("korvad cannot be traced");
        ::kill(pid, SIGCONT);
        bool up = false;
        for (int i = 0; i < 3000 && !(up = listening(port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!up) out.problems.push_back("korvad did not listen");
        recorder.finish();
        out.ops = recorder.ops();
        for (const std::string& p : recorder.problems()) out.problems.push_back(p);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return out;
}

// A recording of a server at work, and the check of every state a power
// cut may leave of it.
class PowerCut {
public:
    Tree tree;
    Inodes inodes;
    Oracle oracle;
    std::unique_ptr<FsRecorder> recorder;

    // The tree as it is now, and the record from here on.
    void record(KorvadServer& server)
    {
        oracle.noteBefore(server.dataDir());
        snapshot(server.dataDir(), "", tree, inodes);
        recorder.reset(new FsRecorder(server.pid(), server.dataDir(), tree, inodes));
    }
    unsigned long long now() const { return recorder->now(); }

    // Ends the record, stops the server (a state names it as the holder of
    // its data directory) and checks every state on servers of its own.
    void checkAll(KorvadServer& recorded)
    {
        recorder->finish();
        const std::vector<FsOp> ops = recorder->ops();
        // The record replayed whole is the data directory as it is now
        // (else the record missed a call).
        {
            const Tree whole = replay(tree, ops, ops.size(), std::vector<Fate>(ops.size()));
            for (const auto& f : whole.files)
                if (slurp(recorded.dataDir() + f.first) !=
                    whole.content[static_cast<size_t>(f.second)])
                    ADD_FAILURE() << "the record does not give " << f.first << " as it is";
        }
        recorded.stop();
        for (const std::string& p : recorder->problems()) ADD_FAILURE() << p;
        ASSERT_FALSE(ops.empty()) << "nothing was recorded";
        size_t syncs = 0;
        for (const FsOp& op : ops) syncs += op.isSync();
        ASSERT_GT(syncs, 0u) << "the commits flushed nothing";

        // Distinct states only (the same files, the same promises).
        std::vector<CrashState> states;
        std::vector<Tree> trees;
        std::vector<const Inodes*> of;
        std::unordered_set<std::string> seen;
        const auto add = [&](CrashState& s, Tree&& t, const Inodes& i) {
            if (!seen.insert(fingerprint(t) + oracle.told(s.time)).second) return;
            states.push_back(std::move(s));
            trees.push_back(std::move(t));
            of.push_back(&i);
        };
        for (CrashState& s : crashStates(ops)) add(s, replay(tree, ops, s.cut, s.fates), inodes);
        // The power cut may come again while the next start completes an
        // interrupted commit: the first state that leaves one to complete
        // (a kill's) is started on, and that start cut in turn.
        size_t first = states.size();
        for (size_t i = 0; i < states.size() && first == states.size(); ++i)
            if (states[i].label.find("all unflushed kept") != std::string::npos &&
                completesARecord(trees[i]))
                first = i;
        RecordedStart again;
        if (first < states.size()) {
            again = recordStart(trees[first], inodes);
            for (const std::string& p : again.problems) ADD_FAILURE() << p;
            const CrashState cause = states[first];
            for (CrashState& s : crashStates(again.ops)) {
                Tree t = replay(again.tree, again.ops, s.cut, s.fates);
                s.label = cause.label + "; then at start-up " + s.label;
                s.time = cause.time;
                add(s, std::move(t), again.inodes);
            }
        }
        std::atomic<size_t> next{0};
        std::mutex failuresGuard;
        std::vector<std::string> failures;
        const auto work = [&] {
            KorvadServer server;
            for (size_t i = next++; i < states.size(); i = next++) {
                writeTree(trees[i], *of[i], server.dataDir());
                std::string failure = server.start();
                if (failure.empty()) {
                    failure = oracle.check(server.dataDir(), states[i].time);
                    ::kill(server.pid(), SIGKILL);
                    while (server.running())
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                } else {
                    failure = "korvad did not start: " + failure;
                }
                if (failure.empty()) continue;
                std::lock_guard<std::mutex> hold(failuresGuard);
                failures.push_back(states[i].label + ":\n" + failure);
            }
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w) workers.emplace_back(work);
        for (std::thread& w : workers) w.join();
        std::printf(
            "%zu calls recorded, %zu of them flushes, %zu more by a start completing "
            "a commit; %zu distinct states checked\n",
            ops.size(), syncs, again.ops.size(), states.size());
        if (failures.empty()) return;
        std::sort(failures.begin(), failures.end());
        std::string calls;
        for (size_t i = 0; i < ops.size(); ++i)
            calls += "  #" + std::to_string(i) + " " + ops[i].describe() + " [events " +
                     std::to_string(ops[i].entered) + "-" + std::to_string(ops[i].ended) + "]\n";
        if (!again.ops.empty()) calls += "and by the start:\n";
        for (size_t i = 0; i < again.ops.size(); ++i)
            calls += "  #" + std::to_string(i) + " " + again.ops[i].describe() + "\n";
        ADD_FAILURE() << failures.size() << " states break a promise, first:\n"
                      << failures.front() << (failures.size() > 1 ? failures[1] : "")
                      << "the calls recorded:\n"
                      << calls;
    }
};

// Stages and commits each transaction in turn through one client.
void commitInTurn(DbClient& c, PowerCut& run)
{
    for (size_t i = 0; i < run.oracle.transactions.size(); ++i) {
        Transaction& t = run.oracle.transactions[i];
        int open = -1;
        ASSERT_EQ(stage(c, t, i + 1, &open), "");
        t.closed = run.now();
        Reply r = cache(c, 'C', 1);
        ASSERT_TRUE(r.ok()) << r.describe();
        t.acked = run.now();
        askVersions(c, t, run.now());
        if (open >= 0) {
            ASSERT_TRUE(closeHandle(c, open).ok());
        }
    }
}

std::vector<Transaction> plan(const std::vector<std::vector<std::pair<std::string, int>>>& files,
                              int client = 0)
{
    std::vector<Transaction> out;
    for (const auto& f : files) {
        Transaction t;
        t.client = client;
        t.files = f;
        out.push_back(t);
    }
    return out;
}

// One client commits the transactions one after another, the files named
// in `before` committed first (their items have versions, saved in place
// from then on; an item without one gets a new file).  leaveLastOpen: the
// last file is committed with its handle still open.
void oneClient(const std::vector<std::string>& before,
               const std::vector<std::vector<std::pair<std::string, int>>>& transactions,
               bool leaveLastOpen = false)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ::mkdir((server.dataDir() + "/f").c_str(), 0700);
    PowerCut run;
    run.oracle.transactions = plan(transactions);
    run.oracle.transactions.back().leaveOpen = leaveLastOpen;
    // A data directory never written: recorded from its first write on.
    const bool fresh = before.empty();
    if (fresh) run.record(server);
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    for (const std::string& name : before) {
        putFile(c, name, "before", 1, 1);
        ASSERT_TRUE(cache(c, 'C', 1).ok());
    }
    if (!fresh) run.record(server);
    ASSERT_TRUE(run.recorder->attached()) << "korvad cannot be traced";
    commitInTurn(c, run);
    if (fresh) {
        EXPECT_EQ(1u, run.recorder->count([](const FsOp& op) {
            return op.kind == FsOp::Mkdir &&
                   op.path == std::string("/") + KorvadProtocol::DB_commit_dir;
        })) << "the record folder was not made under the record";
    }
    run.checkAll(server);
}

// Commits of one file and of two, at the top of the data directory and in
// a folder, each cache policy.
TEST(PowerCut, CommitsOfOneAndSeveralFilesAtTheTopAndInAFolder)
{
    oneClient({"/p1.dt"}, {
                              {{"/p1.dt", 1}},                   // one file at the top
                              {{"/f/a.dt", 2}},                  // one in a folder, a backup kept
                              {{"/f/a.dt", 2}, {"/f/b.dt", 1}},  // two in the folder
                              {{"/p1.dt", 2}, {"/p2.dt", 1}},    // two at the top
                          });
}

// The first commits of a data directory, recorded from its first write
// (the setting of its data format): the folder of the commit records is
// made then, and no commit flushes the top of the data directory, which
// holds it.
TEST(PowerCut, TheFirstCommitsOfADataDirectory)
{
    oneClient({}, {{{"/f/a.dt", 1}, {"/f/b.dt", 2}}, {{"/f/a.dt", 2}, {"/f/b.dt", 1}}});
}

// A commit of files in two folders: its record names a new copy in each.
// Unless the copies' folders are flushed before the first rename, a power
// cut after the top folder's flush and before the other's leaves the commit
// half done (the record is found, the copy it names is not).
TEST(PowerCut, ACommitAcrossFoldersIsWholeOrAbsent)
{
    oneClient({"/p1.dt", "/f/a.dt"}, {{{"/p1.dt", 2}, {"/f/a.dt", 1}}});
}

// A commit of a file whose handle is still open: what the handle's stream
// still holds goes into the copy before it is flushed, or the acknowledged
// file lacks its tail until the handle is closed (a power cut or a kill
// meanwhile keeps it torn).
TEST(PowerCut, ACommitOfAFileStillOpenHoldsEveryWrite)
{
    oneClient({"/f/c.dt"}, {{{"/f/c.dt", 1}}}, true);
}

// Clients committing at once, their files in one folder: the flushes of
// the folder and of its version file are shared (the server holds them
// until every commit waits for them).  A commit of one file each, then of
// two each.
TEST(PowerCut, ClientsCommittingAtOnceShareTheirFlushes)
{
    constexpr int kClients = 2;
    KorvadServer server;
    const std::string hold = server.home() + "/hold-flushes";
    ASSERT_EQ(server.start({}, {"KORVAD_TEST_FLUSH_HOLD=" + hold}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ::mkdir((server.dataDir() + "/g").c_str(), 0700);
    std::vector<std::unique_ptr<DbClient>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back(new DbClient);
        ASSERT_EQ(server.connect(*clients.back(), ("user" + std::to_string(k)).c_str()), "");
    }
    const auto name = [](int k, const char* what) {
        return "/g/" + std::string(what) + std::to_string(k) + ".dt";
    };
    PowerCut run;
    std::vector<std::vector<size_t>> rounds(2);
    for (int k = 0; k < kClients; ++k) {
        // The folder's version exists before: saved in place from now on.
        putFile(*clients[k], name(k, "one"), "before", 1, 1);
        ASSERT_TRUE(cache(*clients[k], 'C', 1).ok());
        for (const Transaction& t :
             plan({{{name(k, "one"), 1 + k % 2}}, {{name(k, "one"), 2}, {name(k, "two"), 1}}}, k)) {
            rounds[run.oracle.transactions.size() % 2].push_back(run.oracle.transactions.size());
            run.oracle.transactions.push_back(t);
        }
    }
    run.record(server);
    ASSERT_TRUE(run.recorder->attached()) << "korvad cannot be traced";
    const int version = run.tree.files.at("/g/version9.ver");
    const auto bumps = [&run, version] {
        return run.recorder->count(
            [version](const FsOp& op) { return op.kind == FsOp::Write && op.inode == version; });
    };
    for (const std::vector<size_t>& round : rounds) {
        for (size_t i : round) {
            Transaction& t = run.oracle.transactions[i];
            ASSERT_EQ(stage(*clients[t.client], t, i + 1), "");
        }
        const size_t before = bumps();
        spit(hold, "held");
        for (size_t i : round) {
            Transaction& t = run.oracle.transactions[i];
            t.closed = run.now();
            ASSERT_EQ(postCacheClose(*clients[t.client], 1), "");
        }
        // Every commit has bumped the version and waits for its flushes.
        for (int wait = 0; wait < 2000 && bumps() < before + round.size(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(bumps(), before + round.size()) << "the commits did not all reach their flushes";
        ::unlink(hold.c_str());
        for (size_t i : round) {
            Transaction& t = run.oracle.transactions[i];
            Reply r = await(*clients[t.client], 30);
            ASSERT_TRUE(r.ok()) << r.describe();
            t.acked = run.now();
        }
        for (size_t i : round) {
            Transaction& t = run.oracle.transactions[i];
            askVersions(*clients[t.client], t, run.now());
        }
    }
    run.checkAll(server);
}

}  // namespace
