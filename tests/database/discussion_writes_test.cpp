// The discussion writes below the server: their notification texts, the
// summary rule, and CreateDiscussion, AddComment and DeleteDiscussion on a
// real store with a recording double of the notification hooks.
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/CommandFactory.h"
#include "database/CreateDiscussionCommand.h"
#include "database/DiscussionNotification.h"
#include "database/DiscussionSerializer.h"
#include "database/InitialiseRelationalStoreCommand.h"
#include "database/SQLiteDatabase.h"
#include "database/dbbasics.h"
#include "database/discussion_hooks.h"
#include "database/support/result_records.h"
#include "general/support/temp_dir.h"

using namespace discussion;
using reltest::escaped;
using reltest::parseResult;
using reltest::request;

namespace {

// The notification texts and the summary rule are checked as plain functions, without a store. The
// write tests then build request texts, pass them through the command factory and a query, and
// compare the parsed result records with what the recording hooks received. One store serves the
// whole suite and keeps its rows from test to test, so the tests use external ids of their own,
// such as n1, t1 and z1. The hooks, the store time and the time limit are process-wide and are put
// back after each test.
TEST(DiscussionNotification, TextsAreTheFormatsByteForByte)
{
    EXPECT_EQ("<dcmessage><dc uri=\"u1\" ><invalidation name=\"discussions\" /></dc></dcmessage>",
              dcnMessage(dcnDiscussionAdded("u1")));
    EXPECT_EQ(
        "<dcmessage><dc uri=\"u1\" id=\"d7\" uwqSequence=\"4\" uwqTimestamp=\"900\" "
        "><invalidation name=\"comments\" /></dc></dcmessage>",
        dcnMessage(dcnCommentAdded("u1", "d7", 4, 900)));
    EXPECT_EQ(
        "<dcmessage><dc uri=\"u1\" id=\"d7\" ><invalidation name=\"state\" "
        "/></dc></dcmessage>",
        dcnMessage(dcnDiscussionDeleted("u1", "d7")));
    // The id may be a number or a text, and a sequence of -1 is written as it stands: the builders
    // look nothing up.
    EXPECT_EQ(
        "<dc uri=\"u\" id=\"12\" uwqSequence=\"-1\" uwqTimestamp=\"3\" ><invalidation "
        "name=\"comments\" /></dc>",
        dcnCommentAdded("u", 12, -1, 3));
    EXPECT_EQ(
        "<dc uri=\"u\" id=\"12\" uwqSequence=\"2\" uwqTimestamp=\"3\" ><invalidation "
        "name=\"state\" /></dc>",
        dcnDiscussionChanged("u", 12, 2, 3));
    EXPECT_EQ(
        "<dc uri=\"u\" id=\"x\" uwqSequence=\"2\" uwqTimestamp=\"3\" ><invalidation "
        "name=\"state\" /></dc>",
        dcnDiscussionChanged("u", "x", 2, 3));
    EXPECT_EQ("<dc uri=\"u\" id=\"5\" ><invalidation name=\"state\" /></dc>",
              dcnDiscussionDeleted("u", 5));
    // Values are escaped for their double-quoted attributes.
    EXPECT_EQ(
        "<dc uri=\"a&quot;b&lt;c&amp;d&gt;'\" id=\"i&amp;d\" ><invalidation name=\"state\" "
        "/></dc>",
        dcnDiscussionDeleted("a\"b<c&d>'", "i&d"));
}

TEST(CreateDiscussion, SummaryRule)
{
    // Builds 120 letters x with the given characters put at the given positions, so that only the
    // marks can decide where a summary is cut.
    auto text = [](std::initializer_list<std::pair<size_t, char>> marks, size_t size = 120) {
        std::string t(size, 'x');
        for (auto m : marks) t[m.first] = m.second;
        return t;
    };
    // A given summary wins, and a text of 90 bytes is kept whole. In longer texts the cut falls
    // just after a usable mark, otherwise at 90 bytes. A comma at 40 gives 41 bytes and an
    // exclamation mark at 31 gives 32, but a question mark at 30 is too early and gives 90. Spaces
    // have to come later still: one at 60 is passed over, one at 64 gives 65 bytes.
    const struct {
        std::string summary, text, expected;
    } cases[] = {
        {"given", std::string(200, 'y'), "given"},
        {"", "", ""},
        {"", std::string(90, 'a'), std::string(90, 'a')},
        {"", text({{40, ','}}), text({{40, ','}}).substr(0, 41)},
        {"", text({{20, '.'}, {50, ' '}, {60, ' '}}),
         text({{20, '.'}, {50, ' '}, {60, ' '}}).substr(0, 90)},
        {"", text({{64, ' '}, {10, ' '}}), text({{64, ' '}, {10, ' '}}).substr(0, 65)},
        {"", text({}), text({}).substr(0, 90)},
        {"", text({{31, '!'}}), text({{31, '!'}}).substr(0, 32)},
        {"", text({{30, '?'}}), text({{30, '?'}}).substr(0, 90)},
        // A two-byte character across byte 90 is left out whole.
        {"", std::string(89, 'x') + "\xc3\xa9" + std::string(20, 'x'), std::string(89, 'x')},
        {"", std::string(88, 'x') + "\xc3\xa9" + std::string(20, 'x'),
         std::string(88, 'x') + "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, CreateDiscussionCommand::deriveSummary(c.summary, c.text))
            << c.text.substr(0, 40);
}

// ---- writes on a real store ---------------------------------------------------------

class Recorder : public NotificationHooks {
public:
    bool areDcnsEnabled() override { return enabled; }
    void sendDcn(const std::string& text) override { sent.push_back(text); }
    // Switched off by a test to show that the writes give the same results without notifications.
    bool enabled = true;
    std::vector<std::string> sent;
};

class WritesTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any recorder is installed. The directories have to exist
    // before the first request is run, since that request makes the store open its file.
    static void SetUpTestSuite()
    {
        // The store singleton lives under the data directory of its first use.
        dir = new TempDir;
        dataDir = dir->path();
        // The global points into dataDir's own buffer, so that string must stay unchanged while
        // the store is in use.
        db_data_dir = dataDir.c_str();
        ::mkdir((dataDir + "/v6data").c_str(), 0700);
        ::mkdir((dataDir + "/v6data/relData").c_str(), 0700);
        ASSERT_EQ("", run(reltest::irs("3", "0")).text);
    }
    static void TearDownTestSuite()
    {
        // The store is closed while the object for its directory still exists, and not after it.
        relationaldb::SQLiteDatabase::instance()->closeDb();
        delete dir;
    }
    void SetUp() override { installNotificationHooks(&recorder); }
    // The hooks hold the address of a fixture member, so they are removed before the fixture is
    // destroyed. Resetting the time and the limit here also covers a test that left early through
    // a failed ASSERT.
    void TearDown() override
    {
        installNotificationHooks(nullptr);
        setStoreNow(0);
        relationaldb::CommandClock::setLimit(relationaldb::COMMAND_TIME_LIMIT_MS);
    }

    // A failure can show in two places. `text` is set when the factory or the query reports one; a
    // write refused by the store can leave `text` empty and carry its message as ErrorString in
    // the first record of `body`. Tests of failures therefore have to look at the right one.
    struct Outcome {
        std::string text;  // a failure's text
        std::string body;
    };
    // A request through the factory and a query, as the server runs it.
    static Outcome run(std::string text)
    {
        Outcome out;
        std::unique_ptr<relationaldb::Command> command;
        Message m = relationaldb::CommandFactory::createCommandFromTokens(text, command);
        if (m.failure()) {
            out.text = m.getText();
            return out;
        }
        // The command pointer is given up to the query here, so from now on only the query is
        // held.
        std::unique_ptr<relationaldb::Query> query(
            relationaldb::QueryFactory::createQuery(command.release()));
        char buffer[6144];
        int got = 0;
        // A full buffer may mean that more follows, and a shorter fill ends the loop. A result of
        // exactly 12288 bytes takes two full fills of 6144 and a third that returns 0. If a later
        // fill fails, `body` keeps what the earlier ones delivered.
        do {
            m = query->fillBuffer(sizeof buffer, buffer, &got);
            if (m.failure()) {
                out.text = m.getText();
                return out;
            }
            out.body.append(buffer, got);
        } while (got == static_cast<int>(sizeof buffer));
        return out;
    }
    static std::string scalar(const std::string& sql)
    {
        // The raw pointer is kept to read the command's buffer after the run; the query made from
        // it lives until the function returns.
        auto* command = new relationaldb::SystemCommand(sql);
        std::unique_ptr<relationaldb::Query> query(
            relationaldb::QueryFactory::createQuery(command));
        Message m = command->executeSql(query.get());
        // A failed statement comes back as a text starting with "error: ", so a comparison fails
        // visibly instead of matching an empty value.
        return m.success() ? command->getBuffer() : "error: " + m.getText();
    }

    // Only the external id and the uri vary. The empty Summary leaves the summary to be derived
    // from the text, and the first comment is created along with the discussion.
    static std::string create(const std::string& external, const std::string& uri = "u1")
    {
        return request("<CreateDiscussion <Uri <" + escaped(uri) +
                       "> > <ModuleIndex <12> > <AbsNo <7> > <DiscussionExternalId <" +
                       escaped(external) +
                       "> > <CommentExternalId <c1> > <ObjectTimestamp <100> > <Summary <> > "
                       "<UserId <u> > <UserName <n> > <FullName <f> > <Text <hello> > "
                       "<BaselineIndex <b1> > <WasCurrent <1> > >");
    }
    // The discussion is named by its external id, with DiscussionId left at 0. A sequence of -1
    // takes the next free number, while any other value has to be that next number. `leave` 0
    // closes the discussion.
    static std::string comment(const std::string& external, int sequence, int open = 1,
                               int leave = 1)
    {
        return request(
            "<AddComment <Uri <u1> > <ModuleIndex <12> > <AbsNo <7> > <DiscussionId "
            "<0> > <DiscussionExternalId <" +
            escaped(external) +
            "> > <CommentExternalId <c2> > <ObjectTimestamp <100> > <UserId <u> > "
            "<UserName <n> > <FullName <f> > <Text <more> > <BaselineIndex <b1> > "
            "<WasCurrent <1> > <LeaveDiscussionOpen <" +
            std::to_string(leave) + "> > <ToOpenDiscussion <" + std::to_string(open) +
            "> > <SequenceNumber <" + std::to_string(sequence) + "> > >");
    }

    Recorder recorder;
    inline static TempDir* dir = nullptr;
    inline static std::string dataDir;
};

TEST_F(WritesTest, EachCommittedWriteSendsOneTextAndAFailedOneNone)
{
    Outcome made = run(create("n1"));
    ASSERT_EQ("", made.text);
    ASSERT_EQ(1u, recorder.sent.size());
    EXPECT_EQ(dcnMessage(dcnDiscussionAdded("u1")), recorder.sent[0]);

    // The same external id a second time breaks the unique constraint. The query itself succeeds,
    // so the message is found in the record and not in `text`.
    Outcome again = run(create("n1"));
    EXPECT_EQ("", again.text);
    reltest::Parsed p = parseResult(again.body);
    ASSERT_EQ(1u, p.records.size());
    EXPECT_EQ("UNIQUE constraint failed: ObjectDiscussion.DiscussionExternalId\n",
              p.records[0]["ErrorString"]);
    EXPECT_EQ(1u, recorder.sent.size());

    // SequenceNumber -1 is looked up for the notification: the comment's 2.
    ASSERT_EQ("", run(comment("n1", -1)).text);
    // The creation's own comment took number 1, so this one is 2. The time 100 is the request's
    // ObjectTimestamp, not the store's clock.
    ASSERT_EQ(2u, recorder.sent.size());
    EXPECT_EQ(dcnMessage(dcnCommentAdded("u1", "n1", 2, 100)), recorder.sent[1]);
    // Number 2 has just been taken and the next would be 3, so the request counts as based on old
    // data and sends nothing.
    Outcome stale = run(comment("n1", 2));
    EXPECT_EQ("Insert failed due to stale data\n",
              parseResult(stale.body).records.at(0)["ErrorString"]);
    EXPECT_EQ(2u, recorder.sent.size());
    // Closing announces a change of state.
    ASSERT_EQ("", run(comment("n1", 3, 1, 0)).text);
    ASSERT_EQ(3u, recorder.sent.size());
    EXPECT_EQ(dcnMessage(dcnDiscussionChanged("u1", "n1", 3, 100)), recorder.sent[2]);

    Outcome deleted =
        run(request("<DeleteDiscussion <Uri <u1> > <ModuleIndex <12> > <AbsNo <7> > "
                    "<DiscussionExternalId <n1> > >"));
    EXPECT_EQ("", deleted.text);
    EXPECT_EQ(3, parseResult(deleted.body).streams);
    ASSERT_EQ(4u, recorder.sent.size());
    EXPECT_EQ(dcnMessage(dcnDiscussionDeleted("u1", "n1")), recorder.sent[3]);

    // Disabled: nothing built, nothing sent, the same results.
    recorder.enabled = false;
    // A fresh id makes this a write that would be announced if the hooks were enabled; the count
    // stays at the 4 sent before.
    EXPECT_EQ("", run(create("n2")).text);
    EXPECT_EQ("", run(comment("n2", -1)).text);
    EXPECT_EQ(4u, recorder.sent.size());
}

TEST_F(WritesTest, TimesAreStoredInFull)
{
    // This is 2^31 + 5, just above 2147483647, the largest signed 32-bit value. A time squeezed
    // into 32 bits anywhere on the way would come back changed.
    setStoreNow(2147483653LL);
    Outcome made = run(create("t1"));
    ASSERT_EQ("", made.text);
    reltest::Parsed p = parseResult(made.body);
    // The creation returns the discussion first and then its first comment; the loads below rely
    // on that order, since both take from the same reader.
    ASSERT_EQ(2u, p.records.size()) << made.body;
    EXPECT_EQ("2147483653", p.records[0]["CreateModificationTimestamp"]);
    EXPECT_EQ("2147483653", p.records[0]["LastModificationTimestamp"]);
    EXPECT_EQ("2147483653", p.records[1]["ModificationTimestamp"]);
    // The records read back through the serializers.
    std::string body = made.body;
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(body);
    relationaldb::ValueMap d, c;
    DiscussionSerializer::load(reader, d).reset();
    CommentSerializer::load(reader, c);
    EXPECT_EQ("2147483653", d[FIELD_CREATEDON]);
    // The first comment has number 1, so the discussion already holds 2 for the next one.
    EXPECT_EQ("2", d[FIELD_NEXTCOMMENTSEQUENCENUMBER]);
    EXPECT_EQ("b1", d[FIELD_FIRSTVERSIONINDEX]);
    EXPECT_EQ("1", c[COMMENT_FIELD_SEQUENCENUMBER]);
}

TEST_F(WritesTest, WritesStoppedAtTheTimeLimitLeaveTheStoreAsItWas)
{
    // Made under the normal limit, so that the comment and the deletion below have a discussion to
    // work on and the time limit is what stops them.
    ASSERT_EQ("", run(create("z1")).text);
    // Row counts of the three tables joined into one text, so that one comparison at the end
    // covers them.
    const std::string before = scalar("SELECT count(*) FROM Comment;") + "/" +
                               scalar("SELECT count(*) FROM Discussion;") + "/" +
                               scalar("SELECT count(*) FROM ObjectDiscussion;");
    relationaldb::CommandClock::setLimit(0);
    for (const std::string& text :
         {create("z2"), comment("z1", -1),
          request("<DeleteDiscussion <Uri <u1> > <ModuleIndex <12> > <AbsNo <7> > "
                  "<DiscussionExternalId <z1> > >")}) {
        Outcome o = run(text);
        // Whether the stop is reported by the query or inside a record depends on the command, so
        // whichever is filled is taken.
        const std::string failure =
            o.text.empty() ? parseResult(o.body).records.at(0)["ErrorString"] : o.text;
        EXPECT_EQ("The command was stopped at its time limit of 0 milliseconds\n", failure);
    }
    // The limit is lifted before counting, so that the counting queries do not run under it.
    relationaldb::CommandClock::setLimit(relationaldb::COMMAND_TIME_LIMIT_MS);
    EXPECT_EQ(before, scalar("SELECT count(*) FROM Comment;") + "/" +
                          scalar("SELECT count(*) FROM Discussion;") + "/" +
                          scalar("SELECT count(*) FROM ObjectDiscussion;"));
    // The one text is from creating z1; the three stopped writes announced nothing.
    EXPECT_EQ(1u, recorder.sent.size());
}

}  // namespace
