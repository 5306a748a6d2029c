// End to end against a real korvad: creating discussions, adding comments
// under the stale-data conditions, deleting discussions, hostile texts in
// every field, and writes that survive kill -9 whole or not at all.
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/Command.h"
#include "database/DiscussionSerializer.h"
#include "database/GenericReader.h"
#include "server/support/relational_session.h"

using namespace reltest;

namespace {

// The defaults make a valid creation except for external, which each test sets itself because the
// server refuses a second discussion with the same external id. The stale cases are measured
// against baseline "b1" and time stamp 100.
struct Fields {
    std::string uri = "u1", module = "12", external, commentId = "c1", summary, user = "u",
                name = "n", full = "f", text = "hello", baseline = "b1";
    int absNo = 7, timestamp = 100;
};

// The value is escaped, so that brackets and the like in a test text cannot end the field early.
std::string field(const char* name, const std::string& value)
{
    return "<" + std::string(name) + " <" + escaped(value) + "> > ";
}

std::string field(const char* name, int value)
{
    return "<" + std::string(name) + " <" + std::to_string(value) + "> > ";
}

std::string create(const Fields& f)
{
    return request("<CreateDiscussion " + field("Uri", f.uri) + field("ModuleIndex", f.module) +
                   field("AbsNo", f.absNo) + field("DiscussionExternalId", f.external) +
                   field("CommentExternalId", f.commentId) + field("ObjectTimestamp", f.timestamp) +
                   field("Summary", f.summary) + field("UserId", f.user) +
                   field("UserName", f.name) + field("FullName", f.full) + field("Text", f.text) +
                   field("BaselineIndex", f.baseline) + field("WasCurrent", 1) + ">");
}

// As it stands this comment is accepted by an open discussion: sequence -1 takes the next number,
// and discussionId 0 leaves the choice to the external id. toOpen is the state the client believes
// in, leaveOpen the state the comment leaves behind.
struct Comment {
    Fields f;
    int discussionId = 0, sequence = -1, toOpen = 1, leaveOpen = 1;
};

// The summary in Fields is not sent, since it belongs to the creation alone.
std::string addComment(const Comment& c)
{
    const Fields& f = c.f;
    return request("<AddComment " + field("Uri", f.uri) + field("ModuleIndex", f.module) +
                   field("AbsNo", f.absNo) + field("DiscussionId", c.discussionId) +
                   field("DiscussionExternalId", f.external) +
                   field("CommentExternalId", f.commentId) + field("ObjectTimestamp", f.timestamp) +
                   field("UserId", f.user) + field("UserName", f.name) + field("FullName", f.full) +
                   field("Text", f.text) + field("BaselineIndex", f.baseline) +
                   field("WasCurrent", 1) + field("LeaveDiscussionOpen", c.leaveOpen) +
                   field("ToOpenDiscussion", c.toOpen) + field("SequenceNumber", c.sequence) + ">");
}

// Module 12 and object 7 are fixed to match the defaults of Fields; only the external id and the
// uri can be chosen.
std::string deleteDiscussion(const std::string& external, const std::string& uri = "u1")
{
    return request("<DeleteDiscussion " + field("Uri", uri) + field("ModuleIndex", "12") +
                   field("AbsNo", 7) + field("DiscussionExternalId", external) + ">");
}

std::string discussionsOf(const std::string& external)
{
    return request(
        "<Discussion <Equal <Field <ObjectDiscussion.DiscussionExternalId> > "
        "<Expression <" +
        escaped(external) + "> > > >");
}

// Comments are picked by a field of ObjectDiscussion, so the server has to go from the external id
// to the discussion's comments.
std::string commentsOf(const std::string& external)
{
    return request(
        "<Comment <Equal <Field <ObjectDiscussion.DiscussionExternalId> > "
        "<Expression <" +
        escaped(external) + "> > > >");
}

// The one record of an answer, or a record named "failure" with the text.
Record single(const Answer& a)
{
    // No record, or more than one, counts as a failure too. Callers can then compare a name or
    // field without checking first, and the text, cut to 300 bytes, says what came instead.
    Parsed p = a.parsed();
    if (a.failed || p.records.size() != 1) {
        Record r;
        r.name = "failure";
        r.fields.emplace_back("text", a.failed ? a.text : a.body.substr(0, 300));
        return r;
    }
    return p.records[0];
}

// Server and database are shared by the suite and keep what earlier tests wrote, so each test uses
// external ids of its own. The client is new for each test.
class DiscussionWrites : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new RelationalServer;
        // This client only prepares the database and is gone before the first test connects its
        // own.
        DbClient c;
        startError = s->startConnected(c);
        if (startError.empty()) {
            Answer made = ask(c, irs("3", "0"));
            if (made.failed) startError = made.text;
        }
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ("", startError);
        ASSERT_EQ("", s->server.connect(c));
    }
    // A new discussion; its relational id.
    std::string made(const Fields& f)
    {
        Answer a = ask(c, create(f));
        Parsed p = a.parsed();
        // An ASSERT cannot stand in a function that returns a value, so a failure is noted and an
        // empty id returned; callers that need the id check for that.
        EXPECT_EQ(2u, p.records.size()) << a.text << a.body.substr(0, 300);
        return p.records.empty() ? "" : p.records[0]["RelationalId"];
    }
    // Asks the server again, so tests see what was stored and not what the write's answer claimed.
    Record discussion(const std::string& external)
    {
        return single(ask(c, discussionsOf(external)));
    }

    DbClient c;
    // A test that stops this server has to start it again for the tests that follow.
    inline static RelationalServer* s = nullptr;
    inline static std::string startError;
};

TEST_F(DiscussionWrites, CreateAnswersTheDiscussionAndItsFirstComment)
{
    Fields f;
    f.external = "new1";
    // These are 95 bytes and no summary is given, so the server makes one of its own, cut to the
    // first 90 bytes.
    f.text =
        "A first comment, long enough to need a summary of its own: it goes on and on past "
        "ninety bytes.";
    Answer a = ask(c, create(f));
    ASSERT_FALSE(a.failed) << a.text;
    std::string body = a.body;
    // Read with the program's own serializers rather than the test's parser. Both loads share one
    // reader, so the discussion must be read before the comment that follows it in the answer.
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(body);
    relationaldb::ValueMap d, cm;
    discussion::DiscussionSerializer::load(reader, d).reset();
    discussion::CommentSerializer::load(reader, cm);
    reader.reset();
    EXPECT_EQ(1, a.parsed().streams);
    // The first comment took number 1, so the next one is 2. Status 1 is an open discussion; a
    // closing comment turns it to 0.
    EXPECT_EQ("2", d[discussion::FIELD_NEXTCOMMENTSEQUENCENUMBER]);
    EXPECT_EQ("1", d[discussion::FIELD_STATUS]);
    EXPECT_EQ("-1", d[discussion::FIELD_PARENTCOMMENTDISCUSSIONID]);
    EXPECT_EQ("b1", d[discussion::FIELD_FIRSTVERSIONINDEX]);
    EXPECT_EQ("b1", d[discussion::FIELD_LASTVERSIONINDEX]);
    // Its only punctuation stands below byte 31: the first 90 bytes.
    EXPECT_EQ(f.text.substr(0, 90), d[discussion::FIELD_SUMMARY]);
    EXPECT_EQ("1", cm[discussion::COMMENT_FIELD_SEQUENCENUMBER]);
    EXPECT_EQ(f.text, cm[discussion::COMMENT_FIELD_TEXT]);
    EXPECT_EQ(d[discussion::FIELD_ID], discussion("new1")["RelationalId"]);
    // The log sets the user of the connection, 'tester', beside the UserName the request claims,
    // 'n'.
    EXPECT_NE(std::string::npos, s->server.log().find("CreateDiscussion by connection " +
                                                      std::to_string(c.connectionId()) +
                                                      " (user 'tester') as "
                                                      "UserName 'n'"));

    Answer again = ask(c, create(f));
    EXPECT_EQ("UNIQUE constraint failed: ObjectDiscussion.DiscussionExternalId\n",
              single(again)["ErrorString"]);
    // Still one comment: the refused creation must not have left its own behind.
    EXPECT_EQ(1u, ask(c, commentsOf("new1")).parsed().records.size());
}

TEST_F(DiscussionWrites, CommentsAreAddedOnlyOnTheStateTheClientRead)
{
    const std::string stale = "Insert failed due to stale data\n";
    struct Case {
        const char* name;
        std::vector<Comment> before;  // added first, each must succeed
        Comment request;
        std::string expected;  // "" for an added comment, else its error text
        std::string status, next;
    };
    // A comment for a discussion in the state that a fresh creation leaves; the comment id is
    // derived from the external id so that the answer can be matched.
    auto on = [](const char* external, int sequence, int toOpen = 1, int leaveOpen = 1) {
        Comment c;
        c.f.external = external;
        c.f.commentId = std::string(external) + "-c";
        c.sequence = sequence;
        c.toOpen = toOpen;
        c.leaveOpen = leaveOpen;
        return c;
    };
    // Each discussion starts open with next number 2. In "reopening" the first comment takes 2 and
    // closes; the request then takes 3, expects a closed discussion and leaves it open, giving
    // status 1 and next number 4.
    std::vector<Case> cases = {
        {"the same number twice", {on("a1", 2)}, on("a1", 2), stale, "1", "3"},
        {"-1 takes the next number", {}, on("a2", -1), "", "1", "3"},
        {"0 is always stale", {}, on("a3", 0), stale, "1", "2"},
        {"an unknown external id", {}, on("nobody", -1), stale, "", ""},
        {"closing", {}, on("a5", 2, 1, 0), "", "0", "3"},
        {"reopening", {on("a6", 2, 1, 0)}, on("a6", 3, 0, 1), "", "1", "4"},
        {"open expected of a closed one", {on("a7", 2, 1, 0)}, on("a7", 3, 1, 1), stale, "0", "3"},
        {"a baseline below the last version", {}, on("a8", 2), stale, "1", "2"},
        {"an object time stamp below the discussion's", {}, on("a9", 2), stale, "1", "2"},
    };
    // These are positions in the table above, the rows for a8 and a9, so a row added before them
    // shifts the indexes. "a0" sorts below the stored "b1", and 99 lies below 100.
    cases[7].request.f.baseline = "a0";
    cases[8].request.f.timestamp = 99;
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        // "nobody" is left uncreated on purpose. Its empty status also skips the check of the
        // stored state below.
        if (t.request.f.external != "nobody") {
            Fields f;
            f.external = t.request.f.external;
            ASSERT_NE("", made(f));
        }
        for (const Comment& b : t.before) ASSERT_EQ("Comment", single(ask(c, addComment(b))).name);
        Record r = single(ask(c, addComment(t.request)));
        if (t.expected.empty()) {
            ASSERT_EQ("Comment", r.name) << r["text"] << r["ErrorString"];
            EXPECT_EQ(t.request.f.commentId, r["CommentExternalId"]);
            // An accepted comment holds the number just before the next one: with "3" as next, it
            // is 2.
            EXPECT_EQ(std::to_string(std::stoi(t.next) - 1), r["SequenceNumber"]);
        } else {
            EXPECT_EQ(t.expected, r["ErrorString"]);
        }
        if (t.status.empty()) continue;
        // Read after refusals as well, where status and next number must be what they were before
        // the request.
        Record d = discussion(t.request.f.external);
        EXPECT_EQ(t.status, d["Status"]);
        EXPECT_EQ(t.next, d["NextSequenceNumber"]);
    }
    // By DiscussionId when the external id is empty.
    Fields f;
    f.external = "byId";
    const std::string id = made(f);
    // With an empty external id the number in DiscussionId has to find the discussion.
    Comment byId = on("", 2);
    byId.discussionId = std::stoi(id);
    EXPECT_EQ("Comment", single(ask(c, addComment(byId))).name);
    EXPECT_EQ("3", discussion("byId")["NextSequenceNumber"]);
}

TEST_F(DiscussionWrites, DeleteRemovesOneDiscussionWithItsComments)
{
    // "d7" and "d'7" differ by a quote alone, so careless quoting would delete the wrong one or
    // fail; "keep" must come through both deletions.
    for (const char* external : {"d7", "d'7", "keep"}) {
        Fields f;
        f.external = external;
        made(f);
        Comment more;
        more.f.external = external;
        ASSERT_EQ("Comment", single(ask(c, addComment(more))).name);
        // The same comment can be sent twice because -1 takes a new number each time, and its
        // external id need not be unique. Each discussion ends up with three comments.
        ASSERT_EQ("Comment", single(ask(c, addComment(more))).name);
    }
    Answer gone = ask(c, deleteDiscussion("d7"));
    ASSERT_FALSE(gone.failed) << gone.text;
    // Success is an answer of three streams without records. An unknown id below gets the same, so
    // the answer does not tell whether anything was deleted.
    EXPECT_EQ(3, gone.parsed().streams);
    EXPECT_TRUE(gone.parsed().records.empty());
    EXPECT_TRUE(ask(c, discussionsOf("d7")).parsed().records.empty());
    EXPECT_TRUE(ask(c, commentsOf("d7")).parsed().records.empty());
    EXPECT_EQ(3u, ask(c, commentsOf("d'7")).parsed().records.size());
    EXPECT_EQ(3u, ask(c, commentsOf("keep")).parsed().records.size());
    EXPECT_FALSE(ask(c, deleteDiscussion("d'7")).failed);
    EXPECT_TRUE(ask(c, commentsOf("d'7")).parsed().records.empty());
    EXPECT_EQ(3u, ask(c, commentsOf("keep")).parsed().records.size());
    // An unknown id succeeds and deletes nothing; the test answers nothing.
    EXPECT_EQ(3, ask(c, deleteDiscussion("never")).parsed().streams);
    Answer test = ask(c, request("<IsDiscussionDeleted <ModuleIndex <12> > <AbsNo <7> > "
                                 "<DiscussionExternalId <keep> > >"));
    ASSERT_FALSE(test.failed) << test.text;
    EXPECT_EQ("", test.body);
    EXPECT_EQ(3u, ask(c, commentsOf("keep")).parsed().records.size());
}

TEST_F(DiscussionWrites, HostileTextsAreStoredVerbatimAndTouchOnlyTheirRows)
{
    // Quotes, comment marks and semicolons are aimed at the SQL, the angle brackets at the
    // request's own syntax.
    const std::vector<std::string> hostiles = {"'; DROP TABLE Comment; --",
                                               "a''b",
                                               "/* x */",
                                               "back\\slash",
                                               "<lt>",
                                               "\"q\"",
                                               "x -- y; z"};
    // Ten bytes a turn, so exactly 600000 bytes, full of characters that need care in SQL or in
    // the request.
    std::string longText;
    while (longText.size() < 600000) longText += "'--/*;\\<>\"";
    for (size_t i = 0; i < hostiles.size(); ++i) {
        const std::string& h = hostiles[i];
        Fields f;
        // The same text goes into every string field, so one that is badly quoted anywhere spoils
        // the write or the comparison.
        f.uri = f.module = f.external = f.commentId = f.summary = f.user = f.name = f.full =
            f.text = f.baseline = h;
        if (i == 0) f.text = longText;
        Answer a = ask(c, create(f));
        ASSERT_EQ(2u, a.parsed().records.size()) << h << a.text << a.body.substr(0, 200);
        EXPECT_EQ(f.text, a.parsed().records[1]["Text"]);
        Comment more;
        // The copy carries the long text too, so the first discussion has it in both of its
        // comments.
        more.f = f;
        more.f.commentId = h + "2";
        Record r = single(ask(c, addComment(more)));
        ASSERT_EQ("Comment", r.name) << h << r["ErrorString"];
        EXPECT_EQ(h, r["VersionIndex"]);
        EXPECT_EQ(h, r["UserName"]);
    }
    // Read back after all the writes, so damage done by a later text to an earlier row would show.
    for (const std::string& h : hostiles) {
        Record d = discussion(h);
        EXPECT_EQ(h, d["Summary"]);
        EXPECT_EQ(h, d["ModuleIndex"]);
        EXPECT_EQ(h, d["LastFullName"]);
        EXPECT_EQ(2u, ask(c, commentsOf(h)).parsed().records.size());
    }
    // The request names module 12 while the discussion was stored with the hostile text as its
    // module; it must be deleted all the same.
    ASSERT_FALSE(ask(c, deleteDiscussion(hostiles[0], hostiles[0])).failed);
    EXPECT_TRUE(ask(c, commentsOf(hostiles[0])).parsed().records.empty());
    for (size_t i = 1; i < hostiles.size(); ++i)
        EXPECT_EQ(2u, ask(c, commentsOf(hostiles[i])).parsed().records.size()) << hostiles[i];

    c.disconnect();
    // From here the database file is read directly, so the server is stopped first.
    s->server.stop();
    EXPECT_EQ("ok", one(s->data(), "PRAGMA integrity_check;"));
    // Both comments with the long text went with the discussion deleted above.
    EXPECT_EQ("0", one(s->data(), "SELECT count(*) FROM Comment WHERE Text = " +
                                      relationaldb::Command::safeSql(longText) + ";"));
    // Two comments have this text, but the second one's id ends in an extra "2", so only the first
    // matches.
    EXPECT_EQ("1", one(s->data(), "SELECT count(*) FROM Comment WHERE Text = " +
                                      relationaldb::Command::safeSql(hostiles[1]) +
                                      " AND CommentExternalId = " +
                                      relationaldb::Command::safeSql(hostiles[1]) + ";"));
    // The server is shared, and the tests after this one need it running.
    ASSERT_EQ("", s->server.start());
}

// An archive lock (never set by the server) keeps every comment out.
TEST_F(DiscussionWrites, AnArchivedDiscussionTakesNoComment)
{
    Fields f;
    f.external = "archived";
    made(f);
    c.disconnect();
    // The lock is written straight into the database, with the server stopped while that happens.
    s->server.stop();
    sql(s->data(),
        "UPDATE Discussion SET ArchiveLock = 1 WHERE Id = (SELECT DiscussionId FROM "
        "ObjectDiscussion WHERE DiscussionExternalId = 'archived');");
    ASSERT_EQ("", s->server.start());
    ASSERT_EQ("", s->server.connect(c));
    Comment more;
    more.f.external = "archived";
    // The comment has sequence -1 and expects an open discussion, which would otherwise be
    // accepted, so the lock alone explains the refusal.
    EXPECT_EQ("Insert failed due to stale data\n", single(ask(c, addComment(more)))["ErrorString"]);
    EXPECT_EQ("2", discussion("archived")["NextSequenceNumber"]);
}

// Writes while korvad is killed at random moments: every answered write is
// there after the restart, and none is there in part.
TEST(DiscussionCrashes, AnsweredWritesSurviveKillNineAndNoneIsHalfDone)
{
    RelationalServer s;
    {
        DbClient c;
        ASSERT_EQ("", s.startConnected(c));
        ASSERT_FALSE(ask(c, irs("3", "0")).failed);
    }
    // A number goes up only after the answer has arrived whole: 1 for the creation, 2 once the
    // comment is answered too.
    std::map<std::string, int> answered;  // discussion -> comments answered
    // The fixed seed gives the same delays in each run. Only the killer thread draws from it, and
    // that thread is joined before the next one starts.
    std::mt19937 random(7);
    int serial = 0;
    for (int round = 0; round < 4; ++round) {
        std::atomic<bool> killed{false};
        const int pid = s.server.pid();
        std::thread killer([&, pid] {
            // Between 150 and 399 milliseconds, so the kill lands at differing points of the
            // writes.
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 250));
            ::kill(pid, SIGKILL);
            killed = true;
        });
        {
            DbClient c;
            c.setReconnectPolicy(0, 0);  // a dead server is not waited for
            if (s.server.connect(c).empty()) {
                // Ends at the kill or at the first answer that fails. A write cut off there is not
                // recorded, since it may have been stored or not.
                while (!killed) {
                    Fields f;
                    f.external = "k" + std::to_string(++serial);
                    Answer a = ask(c, create(f));
                    if (a.failed || a.parsed().records.size() != 2) break;
                    answered[f.external] = 1;
                    Comment more;
                    more.f.external = f.external;
                    Answer m = ask(c, addComment(more));
                    if (m.failed || single(m).name != "Comment") break;
                    answered[f.external] = 2;
                }
            }
        }
        // Joined first, so the kill is over before the server is started again, and before the
        // flag the thread refers to goes out of scope.
        killer.join();
        s.server.stop();
        s.server.reusePort();
        ASSERT_EQ("", s.server.start());
    }
    s.server.stop();
    const std::string& d = s.data();
    ASSERT_EQ("ok", one(d, "PRAGMA integrity_check;"));
    // With nothing answered the loop below would check nothing and still pass.
    ASSERT_FALSE(answered.empty());
    for (const auto& a : answered) {
        const std::string id = relationaldb::Command::safeSql(a.first);
        const std::string sub =
            "(SELECT DiscussionId FROM ObjectDiscussion WHERE DiscussionExternalId = " + id + ")";
        // At most, not equal: a comment may have been stored though its answer was lost in the
        // kill, giving two stored for one answered.
        EXPECT_LE(
            a.second,
            std::stoi(one(d, "SELECT count(*) FROM Comment WHERE DiscussionId = " + sub + ";")))
            << a.first;
    }
    // Nothing in part: each discussion has its tie, its first comment and
    // a next number one above its highest comment.
    EXPECT_EQ("0", one(d,
                       "SELECT count(*) FROM Discussion WHERE Id NOT IN (SELECT DiscussionId "
                       "FROM ObjectDiscussion);"));
    // This also catches a discussion without any comment. The next query would miss it, because
    // max() over no rows is NULL and the comparison is then not true.
    EXPECT_EQ("0", one(d,
                       "SELECT count(*) FROM Discussion D WHERE NOT EXISTS (SELECT 1 FROM "
                       "Comment C WHERE C.DiscussionId = D.Id AND C.SequenceNumber = 1);"));
    // With comments 1 and 2 the next number must be 3; any other value means that the comment and
    // the counter were not written together.
    EXPECT_EQ("0", one(d,
                       "SELECT count(*) FROM Discussion D WHERE NextCommentSequenceNumber <> "
                       "1 + (SELECT max(SequenceNumber) FROM Comment C WHERE C.DiscussionId = "
                       "D.Id);"));
}

}  // namespace
