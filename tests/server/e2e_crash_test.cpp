// End to end: korvad killed with SIGKILL at random moments while several
// clients commit transactions of one to three files, and started again on
// the same data directory.  Each client keeps an oracle of what its Cache
// Close replies acknowledged.  After every restart: every acknowledged
// commit is there, every interrupted transaction is wholly old or wholly
// new, no file is torn or empty, and nothing temporary is left.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/file_requests.h"

using namespace filetest;

namespace {

constexpr int kClients = 3;
constexpr int kFiles = 3;  // per client
constexpr int kKills = 30;

std::string content(int client, int transaction, int file)
{
    const std::string head = "client " + std::to_string(client) + " transaction " +
                             std::to_string(transaction) + " file " + std::to_string(file) + "\n";
    // Long enough to span several writes and blocks: a torn copy shows.
    return head + pattern(20000 + 997 * file, static_cast<unsigned>(transaction)) + head;
}

std::string fileName(int client, int file)
{
    return "/crash/c" + std::to_string(client) + "/f" + std::to_string(file) + ".dt";
}

// One client's view: what its acknowledged commits left, and the
// transaction a kill interrupted, if any.
struct Oracle {
    std::map<int, std::string> committed;  // file -> content
    std::map<int, std::string> interrupted;
    int transactions = 0;
    int acknowledged = 0;
};

// A client committing transactions one request at a time, so that several
// of them interleave on one thread (the client side of the protocol is not
// made for threads).
class Client {
public:
    Client(int id, Oracle& oracle, unsigned seed) : id_(id), oracle_(oracle), random_(seed) {}

    bool connect(unsigned short port)
    {
        c_.setReconnectPolicy(0, 0);
        const std::string user = "crash" + std::to_string(id_);
        return !c_.connect(port, "127.0.0.1", user.c_str(), "localhost", -1, nullptr);
    }

    // The next request; false once the server has gone.
    bool step()
    {
        if (files_.empty()) begin();
        if (next_ < files_.size()) {
            const int file = files_[next_];
            const std::string& bytes = oracle_.interrupted[file];
            Reply o = open(c_, fileName(id_, file), "wb", next_ == 0 ? 1 : -1, 1 + (file % 2));
            if (!o.ok()) return false;
            const size_t half = bytes.size() / 2;
            if (!write(c_, o.integer(0), bytes.substr(0, half)).ok() ||
                !closeHandle(c_, o.integer(0), bytes.substr(half)).ok())
                return false;
            ++next_;
            return true;
        }
        if (!cache(c_, 'C', 1).ok()) return false;
        for (const auto& f : oracle_.interrupted) oracle_.committed[f.first] = f.second;
        oracle_.interrupted.clear();
        ++oracle_.acknowledged;
        files_.clear();
        return true;
    }

private:
    void begin()
    {
        const int t = ++oracle_.transactions;
        const int count = 1 + static_cast<int>(random_() % 3);
        for (int i = 0; i < count; ++i) {
            const int file = static_cast<int>(random_() % kFiles);
            bool seen = false;
            for (int f : files_) seen = seen || f == file;
            if (!seen) files_.push_back(file);
        }
        next_ = 0;
        // From here on a kill may have committed any of them.
        oracle_.interrupted.clear();
        for (int f : files_) oracle_.interrupted[f] = content(id_, t, f);
    }

    int id_;
    Oracle& oracle_;
    std::mt19937 random_;
    DbClient c_;
    std::vector<int> files_;
    size_t next_ = 0;
};

// Names under the data directory that a started server must not have left.
void leftovers(const std::string& dir, const std::string& relative, std::vector<std::string>& out)
{
    DIR* d = ::opendir((dir + relative).c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string leaf = e->d_name;
        if (leaf == "." || leaf == "..") continue;
        const std::string rel = relative + "/" + leaf;
        struct stat st;
        if (::lstat((dir + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            leftovers(dir, rel, out);
            continue;
        }
        const bool staged = rel.compare(0, 7, "/crash/") == 0 && leaf.back() == 'n';
        if (staged || leaf.find(".tmp") != std::string::npos ||
            leaf.compare(0, 13, "version9.ver.") == 0 || rel.compare(0, 10, "/.commits/") == 0)
            out.push_back(rel);
    }
    ::closedir(d);
}

void killHard(KorvadServer& server)
{
    ::kill(server.pid(), SIGKILL);
    for (int i = 0; i < 500 && server.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The state the restarted server offers, against the oracle of one client.
// An interrupted transaction found new counts as committed from now on.
void check(const std::string& data, int client, Oracle& oracle, int* interrupted, int* completed)
{
    int fresh = 0;
    for (const auto& f : oracle.interrupted)
        if (slurp(data + fileName(client, f.first) + "c") == f.second) ++fresh;
    if (!oracle.interrupted.empty()) {
        ++*interrupted;
        EXPECT_TRUE(fresh == 0 || fresh == static_cast<int>(oracle.interrupted.size()))
            << "client " << client << ": " << fresh << " of " << oracle.interrupted.size()
            << " files of one transaction new";
        if (fresh) {
            ++*completed;
            for (const auto& f : oracle.interrupted) oracle.committed[f.first] = f.second;
        }
        oracle.interrupted.clear();
    }
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = data + fileName(client, f) + "c";
        auto known = oracle.committed.find(f);
        if (known == oracle.committed.end()) {
            EXPECT_FALSE(exists(path)) << path;
            continue;
        }
        const std::string now = slurp(path);
        EXPECT_EQ(now.size(), known->second.size()) << path;
        EXPECT_TRUE(now == known->second) << path << " is not the committed content";
    }
}

TEST(CrashSafety, KilledServerKeepsEveryAcknowledgedCommitAndNoHalfTransaction)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ::mkdir((data + "/crash").c_str(), 0700);
    for (int c = 0; c < kClients; ++c)
        ::mkdir((data + "/crash/c" + std::to_string(c)).c_str(), 0700);

    std::vector<Oracle> oracles(kClients);
    std::mt19937 random(20261226);
    int interrupted = 0;
    int completed = 0;
    for (int round = 0; round <= kKills; ++round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        if (round > 0) {
            ASSERT_EQ(server.start(), "") << server.log();
        }
        for (int c = 0; c < kClients; ++c) check(data, c, oracles[c], &interrupted, &completed);
        std::vector<std::string> left;
        leftovers(data, "", left);
        EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
        if (HasFailure() || round == kKills) break;

        // The kill comes from another thread at a random moment; the
        // clients go on until the server has gone.
        const int pid = server.pid();
        const auto delay = std::chrono::milliseconds(20 + random() % 150);
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        });
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<bool> alive;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back(new Client(c, oracles[c], static_cast<unsigned>(random())));
            alive.push_back(clients.back()->connect(server.port()));
        }
        for (bool any = true; any;) {
            any = false;
            for (int c = 0; c < kClients; ++c) {
                if (alive[c]) alive[c] = clients[c]->step();
                any = any || alive[c];
            }
        }
        killer.join();
        killHard(server);
    }
    int acknowledged = 0;
    for (const Oracle& o : oracles) acknowledged += o.acknowledged;
    EXPECT_GT(acknowledged, 0) << "the clients committed nothing";
    EXPECT_GT(interrupted, 0);
    std::printf("%d acknowledged commits, %d interrupted transactions (%d found committed)\n",
                acknowledged, interrupted, completed);
}

}  // namespace
