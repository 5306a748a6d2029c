// End to end: File handle and lock requests against a real korvad, through
// the client side of the protocol.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/file_session.h"

using namespace filetest;

namespace {

using FileRequests = FileServerTest;

// The second session's request is posted, not called, because its reply must stay outstanding
// while the first session holds the lock. The same pending request is collected by the later wait,
// so the grant has to come from the unlock and not from a new request.
TEST_F(FileRequests, LockWaitsUntilTheHolderUnlocks)
{
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    // The last argument chooses the kind of lock: 1 is exclusive, 0 is shared.
    ASSERT_TRUE(lock(a, 'L', "/locks/X", 1).ok());
    ASSERT_EQ(postLock(b, "/locks//./X", 1), "");  // the same lock, spelled otherwise
    // A Reply whose p is null means that nothing arrived within the wait, which is the wanted
    // result here.
    Reply early = await(b, 1);
    EXPECT_FALSE(early.p) << "granted while held: " << early.describe();

    ASSERT_TRUE(lock(a, 'U', "/locks/X", 1).ok());
    Reply granted = await(b, 10);
    ASSERT_TRUE(granted.ok()) << granted.describe();
    EXPECT_TRUE(lock(b, 'U', "/locks/X", 1).ok());

    // Shared holders do not wait for each other.
    EXPECT_TRUE(lock(a, 'L', "/locks/S", 0).ok());
    // Had the two shared holds conflicted, this call would have had to wait for the first
    // session's unlock, which never comes in this test.
    EXPECT_TRUE(lock(b, 'L', "/locks/S", 0).ok());
}

TEST_F(FileRequests, LockRequestTimesOutWithoutTheUnlock)
{
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    ASSERT_TRUE(lock(a, 'L', "/locks/T", 1).ok());
    // A shared request conflicts with the exclusive hold too, so it has to wait like an exclusive
    // one.
    ASSERT_EQ(postLock(b, "/locks/T", 0), "");
    // The wait must outlast the server's own lock time-out, otherwise the reply would be missing
    // instead of failed.
    Reply reply = await(b, 25);
    ASSERT_TRUE(reply.failed()) << reply.describe();
    EXPECT_EQ(reply.text(), "Lock request timed out");
    // B goes on, without the lock.
    Reply unlock = lock(b, 'U', "/locks/T", 0);
    // This error is given to a session holding no lock at all, so it shows that the timed-out
    // request left no hold behind.
    ASSERT_TRUE(unlock.failed()) << unlock.describe();
    EXPECT_EQ(unlock.text(), "Remove lock with no locks held");
    // The time-out of the other session's request must not have disturbed the holder, whose unlock
    // still succeeds.
    EXPECT_TRUE(lock(a, 'U', "/locks/T", 1).ok());
}

TEST_F(FileRequests, UnlockAnswersByWhatTheSessionHolds)
{
    struct Case {
        const char* what;
        std::vector<std::string> held;  // taken exclusively first
        const char* unlocked;
        const char* error;  // null: success
    };
    // The second case is the surprising one: unlocking a name that is not held succeeds as long as
    // the session holds some other lock. Only a session with no holds gets the error.
    const Case cases[] = {
        {"a held name", {"/unlock/held"}, "/unlock/held", nullptr},
        {"a name not held while holding another", {"/unlock/other"}, "/unlock/never", nullptr},
        {"nothing held", {}, "/unlock/never", "Remove lock with no locks held"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New sessions for each case keep the holds of one case from deciding the answer in the
        // next.
        DbClient a, b;
        connect(a, "alice");
        connect(b, "bob");
        for (const std::string& name : c.held) ASSERT_TRUE(lock(a, 'L', name, 1).ok());
        Reply unlock = lock(a, 'U', c.unlocked, 1);
        if (c.error) {
            ASSERT_TRUE(unlock.failed()) << unlock.describe();
            EXPECT_EQ(unlock.text(), c.error);
        } else {
            ASSERT_TRUE(unlock.ok()) << unlock.describe();
        }
        // The session goes on, and keeps exactly the holds not given up:
        // another session waits for those until they are.
        for (const std::string& name : c.held) {
            // For "/unlock/held" the unlocked name matches, so the other session should be granted
            // the lock at once and the wait is generous. For "/unlock/other" the unlocked name was
            // "/unlock/never", so the hold must still be there and a short wait without a reply is
            // expected.
            const bool released = name == c.unlocked;
            ASSERT_EQ(postLock(b, name, 1), "");
            Reply early = await(b, released ? 10 : 1);
            EXPECT_EQ(early.ok(), released) << name << ": " << early.describe();
            if (!released) {
                // Giving up the remaining hold lets the request already posted by the other
                // session through, and also leaves the first session without locks for the last
                // check.
                ASSERT_TRUE(lock(a, 'U', name, 1).ok());
                Reply granted = await(b, 10);
                EXPECT_TRUE(granted.ok()) << granted.describe();
            }
            EXPECT_TRUE(lock(b, 'U', name, 1).ok());
        }
        // A second Unlock of everything it held finds nothing left.
        Reply after = lock(a, 'U', c.unlocked, 1);
        // In the second case this same unlock succeeded earlier. It fails now because
        // "/unlock/other" has been given up in between, so the answer depends on the whole set of
        // holds and not on the name.
        ASSERT_TRUE(after.failed()) << after.describe();
        EXPECT_EQ(after.text(), "Remove lock with no locks held");
    }
}

TEST_F(FileRequests, OpenAndReadGiveChunks)
{
    mkdir("/rd");
    // A file of exactly one chunk is the edge case: its first chunk is full, so the client cannot
    // yet tell that the file has ended.
    spit(data("/rd/exact"), pattern(DBP_CHUNK_SIZE, 1));
    spit(data("/rd/small"), pattern(100, 2));
    DbClient a;
    connect(a);

    Reply o = open(a, "/rd/exact", "rb");
    ASSERT_TRUE(o.ok()) << o.describe();
    // The reply to an open for reading carries the handle as value 0 and the first chunk as value
    // 1.
    EXPECT_EQ(o.data(1), pattern(DBP_CHUNK_SIZE, 1));
    Reply last = readHandle(a, o.integer(0));  // still open
    ASSERT_TRUE(last.ok()) << last.describe();
    // The empty chunk is shorter than a full one and so marks the end of the file.
    EXPECT_EQ(last.data(0), "");

    Reply s = open(a, "/rd/small", "rb");
    ASSERT_TRUE(s.ok()) << s.describe();
    EXPECT_EQ(s.data(1), pattern(100, 2));
    // The handle was closed with the short chunk: naming it ends the session.
    Reply gone = readHandle(a, s.integer(0));
    ASSERT_TRUE(gone.failed()) << gone.describe();
    EXPECT_EQ(gone.text(), "protocol argument error");
}

TEST_F(FileRequests, ReadingTranslatesTextLineEnds)
{
    mkdir("/txt");
    // The literal is split after hex escapes because a following "c" or "d" would be read as
    // another hex digit. The length of 10 counts a, CR, LF, b, 01, 02, c, 01, 01 and d.
    spit(data("/txt/t"), std::string("a\r\nb\x01\x02"
                                     "c\x01\x01"
                                     "d",
                                     10));
    DbClient a;
    connect(a);
    Reply o = open(a, "/txt/t", "r");
    ASSERT_TRUE(o.ok()) << o.describe();
    // Three translations show here: CR LF becomes LF, the pair 01 02 becomes 1A, and the pair 01
    // 01 becomes a single 01.
    EXPECT_EQ(o.data(1), std::string("a\nb\x1a"
                                     "c\x01"
                                     "d"));
}

// Each parameter pairs a file size with the chunk sizes expected from its stream. A chunk shorter
// than 6144 bytes ends the stream, so a size that is a multiple of 6144, zero included, ends with
// an empty chunk.
class Streams : public FileServerTest,
                public ::testing::WithParamInterface<std::pair<size_t, std::vector<size_t>>> {};

TEST_P(Streams, ReadStreamPushesEveryChunkAndTheAcknowledgementCloses)
{
    const size_t size = GetParam().first;
    const std::vector<size_t> chunks = GetParam().second;
    mkdir("/st");
    const std::string name = "/st/f" + std::to_string(size);
    const std::string content = pattern(size, 3);
    spit(data(name), content);
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");

    // One request starts the whole stream. The loop below only waits and sends nothing between
    // chunks, since any further request would count as the acknowledgement.
    ASSERT_EQ(postStream(a, name), "");
    std::string got;
    for (size_t i = 0; i < chunks.size(); ++i) {
        Reply r = await(a, 10);
        ASSERT_TRUE(r.ok()) << "chunk " << i << ": " << r.describe();
        // For 13000 bytes the sizes are 6144, 6144 and 712; for 12288 they are 6144, 6144 and 0.
        EXPECT_EQ(r.data(0).size(), chunks[i]) << "chunk " << i;
        got += r.data(0);
    }
    EXPECT_EQ(got, content);
    Reply extra = await(a, 1);
    EXPECT_FALSE(extra.p) << "a chunk after the last: " << extra.describe();

    // The shared lock is held until the last chunk is acknowledged.
    Request w('F', 'O', 4);
    // The open is posted by hand because it has to wait for the stream's lock. Append mode asks
    // for write access without emptying the file, which the final comparison with the original
    // content relies on.
    w.s(name).s("ab").i(-1).i(0);
    ASSERT_EQ(post(b, w), "");
    Reply early = await(b, 1);
    EXPECT_FALSE(early.p) << "writer admitted during the stream: " << early.describe();
    // A's next request acknowledges the last chunk.
    ASSERT_TRUE(lock(a, 'L', name + ".ack", 1).ok());
    // The writer's open was posted before the acknowledgement, so this reply shows that the
    // acknowledgement released the shared lock.
    Reply admitted = await(b, 10);
    ASSERT_TRUE(admitted.ok()) << admitted.describe();
    EXPECT_TRUE(closeHandle(b, admitted.integer(0)).ok());
    // A's session goes on with ordinary requests.
    EXPECT_EQ(getFile(a, name, 0), content);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Streams,
    ::testing::Values(std::make_pair(size_t(13000), std::vector<size_t>{6144, 6144, 712}),
                      std::make_pair(size_t(12288), std::vector<size_t>{6144, 6144, 0}),
                      std::make_pair(size_t(0), std::vector<size_t>{0}),
                      std::make_pair(size_t(1), std::vector<size_t>{1}),
                      std::make_pair(size_t(6143), std::vector<size_t>{6143}),
                      std::make_pair(size_t(6144), std::vector<size_t>{6144, 0}),
                      std::make_pair(size_t(6145), std::vector<size_t>{6144, 1})));

// Streams of every size about the chunk's and the read-ahead block's edges
// come back byte for byte (the same sizes as over TLS).
TEST_F(FileRequests, StreamsOfEverySizeArriveWholeAndInOrder)
{
    mkdir("/big");
    DbClient a;
    connect(a);
    checkStreamsOfEverySize(a, server->dataDir(), "/big");
}

// A client that stops reading now and then: the socket fills, the rest
// waits in the server (beyond the bytes read ahead) and goes out in order
// once the client reads again.
TEST_F(FileRequests, StreamToAReaderThatPausesArrivesWholeAndInOrder)
{
    mkdir("/slow");
    // 24 MiB is 4096 chunks of 6144 bytes, and the extra 777 bytes make a short last chunk that
    // ends the stream.
    const size_t size = 24u * 1024 * 1024 + 777;
    const std::string content = pattern(size, 7);
    spit(data("/slow/f"), content);
    DbClient a;
    connect(a);
    ASSERT_EQ(postStream(a, "/slow/f"), "");
    std::string got;
    // The four rounds take 4 * 300 = 1200 full chunks, well short of the 4096 in the file, so
    // every wait in here must yield a chunk. The rest is left for the unbroken read after the
    // loop.
    for (int pause = 0; pause < 4; ++pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 300; ++i) {
            Reply r = await(a, 20);
            ASSERT_TRUE(r.ok()) << r.describe() << " after " << got.size() << " bytes";
            got += r.data(0);
        }
    }
    std::string failure;
    got += streamChunks(a, &failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(got.size(), size);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 24 MiB; the size
    // check before it gives the first hint.
    EXPECT_TRUE(got == content);
    ASSERT_TRUE(lock(a, 'L', "/slow/f.ack", 1).ok());  // acknowledges the last chunk
}

// A streamed file changed under the stream by another process: cut short,
// cut to nothing, extended, rewritten in place.
TEST_F(FileRequests, FileChangedUnderAStreamNeverTakesTheServerDown)
{
    mkdir("/cut");
    checkStreamsOfAChangingFile(*server, "/cut");
}

TEST_F(FileRequests, TextStreamOfLineEndsIsWholeAcrossChunks)
{
    mkdir("/stt");
    std::string disk;
    std::string seen;
    // On disk this is 3000 * 6 = 18000 bytes, and 3000 * 5 = 15000 after translation. A translated
    // line of 5 bytes does not divide 6144, so chunk ends fall inside lines.
    for (int i = 0; i < 3000; ++i) {
        disk += "line\r\n";
        seen += "line\n";
    }
    spit(data("/stt/t"), disk);
    DbClient a;
    connect(a);
    ASSERT_EQ(postStream(a, "/stt/t", "r"), "");
    std::string got;
    for (;;) {
        Reply r = await(a, 10);
        ASSERT_TRUE(r.ok()) << r.describe();
        got += r.data(0);
        // Chunks must be filled after translation, here as 6144, 6144 and 2712 bytes. If each 6144
        // bytes read from disk were translated into one chunk, the first would hold 5120 bytes and
        // this loop would stop too early.
        if (r.data(0).size() < static_cast<size_t>(DBP_CHUNK_SIZE)) break;
    }
    EXPECT_EQ(got.size(), seen.size());
    EXPECT_TRUE(got == seen);
}

TEST_F(FileRequests, WriteStreamCountsEveryByte)
{
    mkdir("/ws");
    DbClient a;
    connect(a);
    // Opening a stream for writing brings no reply, so the client learns no handle and the
    // requests that follow name handle 0.
    ASSERT_EQ(postStream(a, "/ws/f", "wb"), "");
    for (int i = 0; i < 3; ++i) {
        Request w('F', 'W', 2);
        w.i(0).d(pattern(100, i));
        // These writes are posted without waiting for a reply; the first answer of the whole
        // stream is the one to the close.
        ASSERT_EQ(post(a, w), "");
    }
    Reply closed = closeHandle(a, 0, pattern(50, 9));
    ASSERT_TRUE(closed.ok()) << closed.describe();
    // The close of a write stream answers the total: 3 * 100 posted bytes plus the 50 sent with
    // the close itself.
    EXPECT_EQ(closed.integer(0), 350);
    EXPECT_EQ(slurp(data("/ws/f")),
              pattern(100, 0) + pattern(100, 1) + pattern(100, 2) + pattern(50, 9));

    // After a plain Open the Close answers only what it wrote itself.
    Reply o = open(a, "/ws/g", "wb");
    ASSERT_TRUE(o.ok()) << o.describe();
    Reply w = write(a, o.integer(0), pattern(100, 4));
    ASSERT_TRUE(w.ok()) << w.describe();
    EXPECT_EQ(w.integer(0), 100);
    Reply c = closeHandle(a, o.integer(0), pattern(50, 5));
    ASSERT_TRUE(c.ok()) << c.describe();
    // The 100 bytes written before were already answered by their own reply, so they are not
    // counted again.
    EXPECT_EQ(c.integer(0), 50);
    EXPECT_EQ(slurp(data("/ws/g")), pattern(100, 4) + pattern(50, 5));
}

TEST_F(FileRequests, HostilePathsAreRefusedAndNothingOutsideChanges)
{
    const std::string outside = server->home() + "/outside";
    ::mkdir(outside.c_str(), 0700);
    // The two files have different contents, so a leak or a change can be traced to the link that
    // led to it.
    spit(outside + "/secret", "secret");
    spit(outside + "/secretc", "secret c");
    ::symlink(outside.c_str(), data("/door").c_str());
    ::symlink((outside + "/secret").c_str(), data("/leaf").c_str());
    ::symlink((outside + "/secretc").c_str(), data("/staged.dtc").c_str());
    ::symlink((outside + "/made").c_str(), data("/dangling").c_str());

    DbClient a;
    connect(a);
    struct Case {
        std::string name, mode;
        int policy;
    };
    // With policy 1 the name "/staged.dt" stands for its current copy "/staged.dtc", which is a
    // link leading outside. The dangling link matters for writing, because opening through it
    // would create the missing target outside.
    const Case cases[] = {
        {"/../x", "wb", 0},        {"/a/../../x", "wb", 0}, {"/..", "rb", 0},
        {"\\..\\x", "wb", 0},      {"x", "wb", 0},          {"", "rb", 0},
        {"/door/secret", "rb", 0}, {"/door/new", "wb", 0},  {"/door/secret", "ab", 0},
        {"/leaf", "wb", 0},        {"/leaf", "rb", 0},      {"/staged.dt", "rb", 1},
        {"/staged.dt", "ab", 1},   {"/dangling", "wb", 0},
    };
    for (const Case& c : cases) {
        Reply r = open(a, c.name, c.mode, -1, c.policy);
        ASSERT_TRUE(r.failed()) << c.name << " " << c.mode << ": " << r.describe();
        EXPECT_NE(r.text().find("invalid path name"), std::string::npos)
            << c.name << ": " << r.text();
    }
    // A stream is opened by a request type of its own, so the refusal has to hold there as well as
    // for a plain open.
    Request st('F', 'S', 4, true);
    st.s("/door/secret").s("rb").i(-1).i(0);
    Reply stream = call(a, st);
    ASSERT_TRUE(stream.failed()) << stream.describe();

    EXPECT_EQ(slurp(outside + "/secret"), "secret");
    EXPECT_EQ(slurp(outside + "/secretc"), "secret c");
    // This file would exist if "/door/new" had been created through the directory link; the next
    // check does the same for the dangling link.
    EXPECT_FALSE(exists(outside + "/new"));
    EXPECT_FALSE(exists(outside + "/made"));
    EXPECT_FALSE(exists(server->home() + "/x"));
    // The session went on all the while.
    putFile(a, "/inside", "fine", -1, 0);
    EXPECT_EQ(slurp(data("/inside")), "fine");

    // A link that stays inside is followed, for reading and for writing.
    ::symlink(data("/inside").c_str(), data("/inlink").c_str());
    EXPECT_EQ(getFile(a, "/inlink", 0), "fine");
    putFile(a, "/inlink", "through", -1, 0);
    // Writing through an inner link changes the file it points to.
    EXPECT_EQ(slurp(data("/inside")), "through");
    // A commit over a current copy that leads outside replaces the link and
    // leaves no copy of what it led to readable.
    putFile(a, "/staged.dt", "mine", 1, 2);
    // The file put with policy 1 becomes current only with this commit, which is the moment the
    // link at "/staged.dtc" is replaced.
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(getFile(a, "/staged.dt", 1), "mine");
    Reply backup = open(a, "/staged.dtb", "rb", -1, 0);
    // Both a refused open and a backup with other content are acceptable. The reply's data is
    // looked at only after a successful open.
    EXPECT_FALSE(backup.ok() && backup.data(1) == "secret c") << backup.describe();
    EXPECT_EQ(slurp(outside + "/secretc"), "secret c");
}

// The settings, the password record and the server record are the server's
// own: a client that replaced the password record would be administrator.
TEST_F(FileRequests, TheServersOwnFilesAreNoClientsPath)
{
    // Known content is put in place so that a later comparison can show whether a request got
    // through.
    spit(data("/dbdata.dtc"), "record");
    const std::string settings = slurp(data("/server_settings.dtc"));

    DbClient a;
    connect(a);
    struct Case {
        std::string name, mode;
        int policy;
    };
    // Policy 1 reaches the record by "/dbdata.dt", policy 0 by its full name. The spellings with
    // "//", "/./" and "/x/../" show that a path must be normalised before it is compared with the
    // reserved names.
    const Case cases[] = {
        {"/dbdata.dt", "wb", 1},          {"/dbdata.dtc", "wb", 0},
        {"//dbdata.dtc", "ab", 0},        {"/x/../dbdata.dtc", "wb", 0},
        {"/./dbdata.dtc", "rb", 0},       {"/dbdata.lck", "wb", 0},
        {"/server_settings.dt", "wb", 1}, {"/server_settings.dtc", "rb", 0},
        {"/servdata.dtc", "wb", 0},       {"/dbdata", "wb", 0},
    };
    for (const Case& c : cases) {
        Reply r = open(a, c.name, c.mode, -1, c.policy);
        ASSERT_TRUE(r.failed()) << c.name << " " << c.mode << ": " << r.describe();
        EXPECT_NE(r.text().find("invalid path name"), std::string::npos)
            << c.name << ": " << r.text();
    }
    putFile(a, "/planted", "mine", -1, 0);
    Request del('F', 'D', 2);
    del.s("/server_settings.dtc").i(0);
    EXPECT_TRUE(call(a, del).failed());
    // Both request types take two names, and the reserved file is the second one, so the ban has
    // to cover the target as well as the source.
    for (char type : {'N', 'K'}) {
        Request r('F', type, 2);
        r.s("/planted").s("/dbdata.dtc");
        EXPECT_TRUE(call(a, r).failed()) << type;
    }
    EXPECT_EQ(slurp(data("/dbdata.dtc")), "record");
    EXPECT_EQ(slurp(data("/server_settings.dtc")), settings);
    // A name that only begins like one of them is an ordinary file.
    putFile(a, "/dbdata2.dt", "fine", -1, 0);
    mkdir("/sub");
    // The names are reserved only at the top of the data directory, so the same name in a
    // subdirectory is an ordinary file.
    putFile(a, "/sub/dbdata.dt", "fine", -1, 0);
    EXPECT_EQ(slurp(data("/sub/dbdata.dt")), "fine");
}

TEST_F(FileRequests, AHandleBelongsToTheSessionThatOpenedIt)
{
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    Reply o = open(a, "/owned", "wb");
    ASSERT_TRUE(o.ok()) << o.describe();
    const int handle = o.integer(0);

    // The handle number is known to the second session here, so only the server's check of the
    // owner can stop it.
    Reply w = write(b, handle, "intruder");
    ASSERT_TRUE(w.failed()) << w.describe();
    EXPECT_EQ(w.text(), "file handle belongs to another session");
    EXPECT_TRUE(readHandle(b, handle).failed());
    EXPECT_TRUE(closeHandle(b, handle, "x").failed());

    ASSERT_TRUE(write(a, handle, "mine").ok());
    Reply c = closeHandle(a, handle);
    ASSERT_TRUE(c.ok()) << c.describe();
    // Exact content shows that neither "intruder" nor the "x" sent with the foreign close was
    // written, and that the close did not end the owner's handle.
    EXPECT_EQ(slurp(data("/owned")), "mine");
    // Using another session's handle is an ordinary error: unlike a protocol fault, it leaves the
    // session running.
    EXPECT_TRUE(lock(b, 'L', "/b-goes-on", 1).ok());
}

TEST_F(FileRequests, ProtocolFaultsEndTheSession)
{
    spit(data("/pf"), "x");
    // The function adds the arguments, while c, t and n give the request's class, type and
    // argument count. In each case n matches what the function adds, so the request is well formed
    // and is refused for its meaning.
    struct Case {
        const char* what;
        std::function<void(Request&)> args;
        char c, t;
        unsigned n;
        const char* text;
    };
    const Case cases[] = {
        {"unknown mode", [](Request& r) { r.s("/pf").s("rw").i(-1).i(0); }, 'F', 'O', 4,
         "protocol argument error"},
        {"missing argument", [](Request& r) { r.s("/pf").s("r").i(-1); }, 'F', 'O', 3,
         "protocol argument error"},
        {"unknown handle", [](Request& r) { r.i(12345); }, 'F', 'R', 1, "protocol argument error"},
        {"type J", [](Request& r) { r.i(0); }, 'F', 'J', 1, "database protocol error"},
        {"type outside", [](Request& r) { r.i(0); }, 'F', 'Z', 1, "database protocol error"},
        {"cache with 3 arguments", [](Request& r) { r.i(1).s("").i(0); }, 'C', 'C', 3,
         "protocol argument error"},
        {"cache type B", [](Request& r) { r.i(1); }, 'C', 'B', 1, "database protocol error"},
    };
    for (const Case& c : cases) {
        // Each case needs its own connection, because the fault is expected to end the session.
        DbClient a;
        connect(a);
        Request r(c.c, c.t, c.n);
        c.args(r);
        Reply reply = call(a, r);
        ASSERT_TRUE(reply.failed()) << c.what << ": " << reply.describe();
        EXPECT_EQ(reply.text(), c.text) << c.what;
        Reply after = lock(a, 'L', "/after", 1);
        EXPECT_FALSE(after.ok()) << c.what << ": the session went on";
    }
}

TEST_F(FileRequests, LastBytesOnAReadHandleEndTheSessionAndFreeTheFile)
{
    // The file must fill a whole chunk. With a shorter one the open would already have closed the
    // handle, and the close below would fail for an unknown handle instead.
    spit(data("/lastbytes"), pattern(DBP_CHUNK_SIZE, 6));
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    Reply o = open(a, "/lastbytes", "rb");
    ASSERT_TRUE(o.ok()) << o.describe();
    Reply c = closeHandle(a, o.integer(0), "x");
    ASSERT_TRUE(c.failed()) << c.describe();
    EXPECT_EQ(c.text(), "database protocol error");
    EXPECT_FALSE(lock(a, 'L', "/lastbytes-after", 1).ok());
    // The handle was closed and its shared lock given up.
    Reply w = open(b, "/lastbytes", "ab");
    // Opening for append needs the file free of the first session's shared lock, so success shows
    // that ending the session cleaned up.
    ASSERT_TRUE(w.ok()) << w.describe();
    EXPECT_TRUE(closeHandle(b, w.integer(0)).ok());
    EXPECT_EQ(slurp(data("/lastbytes")), pattern(DBP_CHUNK_SIZE, 6));
}

TEST_F(FileRequests, RelationalOpenOfNoCommandFailsAndTheSessionGoesOn)
{
    DbClient a;
    connect(a);
    // With policy 3 the name is taken as the text of a command and not as a path, so the error is
    // about a token.
    Reply r = open(a, "<Discussion/>", "r", -1, 3);
    ASSERT_TRUE(r.failed()) << r.describe();
    EXPECT_EQ(r.text(), "The token is not valid command\n");
    EXPECT_TRUE(lock(a, 'L', "/rel-after", 1).ok());
}

TEST_F(FileRequests, FailedDeferredWriteIsToldByTheNextWrite)
{
    // Writes to the "full" device fail once the stream's buffer is flushed.
    if (::mknod(data("/full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    DbClient a;
    connect(a);
    Reply o = open(a, "/full", "wb");
    ASSERT_TRUE(o.ok()) << o.describe();
    Reply first = write(a, o.integer(0), pattern(20000, 1));
    // The device accepts no data, yet the reply promises all 20000 bytes. The failure can
    // therefore reach the client only with a later reply.
    ASSERT_TRUE(first.ok()) << first.describe();  // the reply goes before the write
    EXPECT_EQ(first.integer(0), 20000);
    Reply second = write(a, o.integer(0), "more");
    ASSERT_TRUE(second.failed()) << second.describe();
    EXPECT_NE(second.text().find("No space left on device"), std::string::npos) << second.text();
    // The error was told once; the session goes on.
    EXPECT_TRUE(lock(a, 'L', "/full-after", 1).ok());
}

TEST(FileDescriptors, WarningNearTheLimitIsWrittenOnce)
{
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Resource limits are inherited by child processes, so the limit is lowered before the server
    // is started and put back right after, leaving the test itself with its normal limit.
    struct rlimit low = {64, 64};
    if (saved.rlim_max < 64 || ::setrlimit(RLIMIT_NOFILE, &low) != 0)
        GTEST_SKIP() << "cannot lower the descriptor limit";
    KorvadServer server;
    const std::string started = server.start();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(started, "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ::mkdir((server.dataDir() + "/fd").c_str(), 0700);
    DbClient a;
    ASSERT_EQ(server.connect(a, "many"), "");
    int highest = -1;
    // Handles are descriptor numbers and no file is closed, so they climb with each open. The loop
    // stops at the first handle of 54 or more, since 54 + 10 reaches 64; the count of 58 only
    // bounds it.
    for (int i = 0; i < 58 && highest + 10 < 64; ++i) {
        Reply o = open(a, "/fd/f" + std::to_string(i), "wb");
        if (!o.ok()) break;
        highest = o.integer(0);
    }
    ASSERT_GE(highest + 10, 64) << "not enough files could be opened";
    // One more open beyond the threshold must still succeed, and it gives the server an occasion
    // to repeat the warning, which the log check below rules out.
    ASSERT_TRUE(open(a, "/fd/one-more", "wb").ok());
    const std::string log = server.log();
    const std::string line =
        "Near file descriptor limit: number " + std::to_string(highest) + " assigned";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last occurrence being at the same position means that the warning appears
    // once.
    EXPECT_EQ(log.find("Near file descriptor limit"), log.rfind("Near file descriptor limit"));
    // The log also names the file behind the descriptor, as in "54: /fd/f" followed by the file's
    // number.
    EXPECT_NE(log.find(std::to_string(highest) + ": /fd/f"), std::string::npos);
}

}  // namespace
