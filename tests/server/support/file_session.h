#ifndef KORVA_TESTS_SERVER_FILE_SESSION_H
#define KORVA_TESTS_SERVER_FILE_SESSION_H
// End-to-end fixture of the File and Cache requests: one korvad shared by
// the tests of a program, with the helpers of file_requests.h.

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "file_requests.h"

namespace filetest {

// Writes a whole file as a client would: Open, one Write, Close.
inline void putFile(DbClient& c, const std::string& name, const std::string& content, int levels,
                    int policy)
{
    Reply o = open(c, name, "wb", levels, policy);
    ASSERT_TRUE(o.ok()) << o.describe();
    Reply w = write(c, o.integer(0), content);
    ASSERT_TRUE(w.ok()) << w.describe();
    Reply cl = closeHandle(c, o.integer(0));
    ASSERT_TRUE(cl.ok()) << cl.describe();
}

// The version sequence of an item of the server's data directory (1 while
// it has no version file).
inline unsigned long long versionSequence(const std::string& dataDir, const std::string& item)
{
    static std::string dir;
    dir = dataDir;
    db_data_dir = dir.c_str();
    ItemVersion version(item.c_str());
    EXPECT_EQ(version.getLoadError(), "") << item;
    return (static_cast<unsigned long long>(version.MSInteger()) << 32) | version.LSInteger();
}

// ---- the server ------------------------------------------------------------------

class FileServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new KorvadServer;
        // A broken session is ended after 1 s (at the next housekeeping).
        const std::string started = server->start({}, {"RECTIMEOUT=1"});
        ASSERT_EQ(started, "");
        ASSERT_EQ(server->setCurrentDataFormat(), "");
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server && server->running()) << "korvad is not running"; }

    std::string data(const std::string& relative) const { return server->dataDir() + relative; }
    unsigned long long version(const std::string& item) const
    {
        return versionSequence(server->dataDir(), item);
    }
    void mkdir(const std::string& relative) const { ::mkdir(data(relative).c_str(), 0700); }
    void connect(DbClient& c, const char* user = "tester") const
    {
        ASSERT_EQ(server->connect(c, user), "");
    }

    inline static KorvadServer* server = nullptr;
};

}  // namespace filetest

#endif
