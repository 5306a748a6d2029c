#ifndef KORVA_TESTS_SERVER_RELATIONAL_SESSION_H
#define KORVA_TESTS_SERVER_RELATIONAL_SESSION_H
// End-to-end helpers of the relational store: a korvad whose store
// directories were made by DirCreate, commands sent as File Opens with
// cache policy 3 and read to the end, and the store file read or seeded
// with the sqlite3 C API while korvad is stopped.

#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/Command.h"
#include "database/GenericWriter.h"
#include "database/support/result_records.h"
#include "file_requests.h"

namespace reltest {

using namespace filetest;

// The token text of a command made in code.
inline std::string tokens(const relationaldb::Command& command)
{
    std::string text;
    std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
    command.toToken(writer);
    writer.reset();
    return text;
}

// A CreateDiscussion of one discussion, its ids made from `external`.
inline std::string createDiscussion(const std::string& external, const std::string& text,
                                    const std::string& module = "12")
{
    auto field = [](const char* name, const std::string& value) {
        return "<" + std::string(name) + " <" + escaped(value) + "> > ";
    };
    return request("<CreateDiscussion " + field("Uri", "u-" + external) +
                   field("ModuleIndex", module) + field("AbsNo", "7") +
                   field("DiscussionExternalId", external) +
                   field("CommentExternalId", "c-" + external) + field("ObjectTimestamp", "100") +
                   field("Summary", "summary " + external) + field("UserId", "u") +
                   field("UserName", "n") + field("FullName", "f") + field("Text", text) +
                   field("BaselineIndex", "b1") + field("WasCurrent", "1") + ">");
}

// What a client gets for one command.
struct Answer {
    bool failed = false;  // a failure reply
    std::string text;     // its text
    std::string body;     // all chunks
    std::vector<size_t> chunks;
    int handle = -1;
    Parsed parsed() const { return parseResult(body); }
};

inline Answer ask(DbClient& c, const std::string& command)
{
    Answer a;
    Reply o = open(c, command, "r", -1, 3);
    if (!o.ok()) {
        a.failed = true;
        a.text = o.p ? o.text() : "no reply: " + o.error;
        return a;
    }
    a.handle = o.integer(0);
    std::string chunk = o.data(1);
    a.body = chunk;
    a.chunks.push_back(chunk.size());
    while (chunk.size() == static_cast<size_t>(DBP_CHUNK_SIZE)) {
        Reply r = readHandle(c, a.handle);
        if (!r.ok()) {
            a.failed = true;
            a.text = "read: " + r.describe();
            return a;
        }
        chunk = r.data(0);
        a.body += chunk;
        a.chunks.push_back(chunk.size());
    }
    return a;
}

// The ErrorString and ErrorCode of the one Error record of an answer, or
// what the answer was instead.
inline std::string errorOf(const Answer& a)
{
    Parsed p = a.parsed();
    if (a.failed) return "failure reply: " + a.text;
    if (p.records.size() != 1 || p.records[0].name != "Error")
        return "no error record: " + a.body.substr(0, 300);
    return p.records[0]["ErrorString"] + "#" + p.records[0]["ErrorCode"];
}

// The store file of a data directory.
inline std::string storePath(const std::string& dataDir)
{
    return dataDir + "/v6data/relData/store.rdb";
}

// Rows of one SQL text run on the store (korvad stopped), each row its
// columns joined by '|' (NULL as "NULL"); "error: ..." on failure.
inline std::vector<std::string> sql(const std::string& dataDir, const std::string& text)
{
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storePath(dataDir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return {"error: cannot open"};
    }
    char* error = nullptr;
    auto collect = [](void* out, int n, char** values, char**) {
        std::string row;
        for (int i = 0; i < n; ++i)
            row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
    };
    if (sqlite3_exec(db, text.c_str(), collect, &rows, &error) != SQLITE_OK) {
        rows = {std::string("error: ") + (error ? error : "?")};
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rows;
}

inline std::string one(const std::string& dataDir, const std::string& text)
{
    std::vector<std::string> rows = sql(dataDir, text);
    return rows.empty() ? "<no row>" : rows[0];
}

inline unsigned fileMode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every row of every table, in a fixed order.
inline std::string dump(const std::string& dataDir)
{
    std::string all;
    for (const std::string& table : sql(dataDir,
                                        "SELECT name FROM sqlite_master WHERE "
                                        "type='table' ORDER BY name;")) {
        all += "[" + table + "]\n";
        for (const std::string& row : sql(dataDir, "SELECT * FROM " + table + " ORDER BY rowid;"))
            all += row + "\n";
    }
    return all;
}

// A korvad for the relational tests.
class RelationalServer {
public:
    std::string start(const std::vector<std::string>& args = {})
    {
        std::string started = server.start(args);
        if (started.empty()) started = server.setCurrentDataFormat();
        return started;
    }
    // The two store directories, made as the client makes them.
    std::string makeStoreDirectories(DbClient& c)
    {
        for (const char* dir : {"/v6data", "/v6data/relData"}) {
            Request r('F', 'M', 1);
            r.s(dir);
            Reply made = call(c, r);
            if (!made.ok()) return made.describe();
        }
        return "";
    }
    // Started, the client connected and the directories made; empty text
    // when all went well.
    std::string startConnected(DbClient& c, const std::vector<std::string>& args = {})
    {
        std::string failed = start(args);
        if (failed.empty()) failed = server.connect(c);
        if (failed.empty()) failed = makeStoreDirectories(c);
        return failed;
    }
    // Started once to make the store directories and initialise the store,
    // then stopped, so that the test can seed it; empty text when all went
    // well.
    std::string initialiseStopped()
    {
        std::string failed = start();
        if (!failed.empty()) return failed;
        {
            DbClient c;
            failed = server.connect(c);
            if (failed.empty()) failed = makeStoreDirectories(c);
            if (!failed.empty()) return failed;
            Answer made = ask(c, irs("3", "0"));
            if (made.failed) failed = made.text;
        }
        server.stop();
        return failed;
    }
    const std::string& data() const { return server.dataDir(); }

    korvatest::KorvadServer server;
};

}  // namespace reltest

#endif
