// End to end: the Management requests and who may send them.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_requests.h"
#include "support/shared_server.h"

namespace {

using namespace filetest;
using korvatest::buildPacket;
using korvatest::exchange;
using korvatest::Packet;

// Sends the Management requests from sessions with and without administrator rights and checks
// both the reply and whether the session outlives it. mgmt() turns a reply into an Outcome, and
// empty letters mean that no reply came, which ended() takes as the end of a session. The table
// kRows pairs each request with the access it needs, and the first test runs it before and after a
// password is set. A password stays in the server once set, so the later tests try those an
// earlier one may have left.
struct Outcome {
    std::string letters;  // "A,S,M,U" or "A,F,M,U"; "" when no reply came
    std::vector<std::string> texts;
    int integer = 0;
};

Outcome mgmt(DbClient& c, char type, const std::vector<std::string>& args = {})
{
    Outcome out;
    Packet reply = exchange(c, buildPacket('M', type, args));
    if (!reply) return out;
    out.letters = korvatest::letters(reply.get());
    for (unsigned i = 0; i < reply->argCount; ++i) {
        // Texts keep their order, with a null string stored as an empty one so that positions do
        // not shift.
        const dbp_arg* a = dbp_getArg(reply.get(), i);
        if (a && a->kind == 'S') out.texts.push_back(a->value.string ? a->value.string : "");
        if (a && a->kind == 'I') out.integer = a->value.integer;
    }
    return out;
}

// Gives "" both for a reply without text and for no reply; the letters tell the two apart.
std::string firstText(const Outcome& o) { return o.texts.empty() ? "" : o.texts[0]; }

std::unique_ptr<DbClient> session(const KorvadServer& server, const char* user)
{
    auto c = std::make_unique<DbClient>();
    c->setReconnectPolicy(1, 10);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; the
    // client is returned even when the connect failed.
    EXPECT_EQ(server.connect(*c, user), "");
    return c;
}

// Whether the session has ended: no request of it is answered any more.
bool ended(DbClient& c) { return mgmt(c, 'C').letters.empty(); }

// Whether the list of sessions still shows the connection.
bool listed(DbClient& admin, int connId)
{
    const std::string prefix = std::to_string(connId);
    for (const std::string& line : mgmt(admin, 'C').texts)
        if (line.compare(0, prefix.size(), prefix) == 0 &&
            (line[prefix.size()] == '*' || line[prefix.size()] == ':'))
            return true;
    return false;
}

// What a session without rights gets: Anyone is served, AdminError is refused but the session goes
// on, AdminFatal is refused and the session ends.
enum Access { Anyone, AdminError, AdminFatal };

struct Row {
    char type;
    // In buildPacket's notation: "I:250" is an integer argument, "S:korva.changes" a string.
    std::vector<std::string> args;
    Access access;
};

// Every row but Authorize, Password, KillServer and DCN initialise.
const std::vector<Row> kRows = {
    {'B', {"I:1", "S:", "S:"}, AdminError},
    {'C', {}, Anyone},
    {'U', {}, AdminError},
    {'L', {}, AdminError},
    {'T', {"I:-7"}, AdminError},
    {'X', {"I:-7", "S:/no/such/lock"}, AdminError},
    {'E', {"I:0"}, AdminFatal},
    {'Y', {"I:0"}, AdminFatal},
    {'R', {"S:amqp://127.0.0.1:1"}, AdminFatal},
    {'M', {"S:korva.changes"}, AdminFatal},
    {'F', {"I:250"}, AdminFatal},
    {'G', {"I:300"}, AdminFatal},
    {'I', {}, AdminFatal},
    {'N', {}, AdminFatal},
};

class MgmtE2E : public korvatest::SharedKorvadTest {};

// The first half needs a server without a password, so this test has to come before any that sets
// one on the same server.
TEST_F(MgmtE2E, AccessWithAndWithoutAPassword)
{
    // Without a password every session is an administrator.
    auto first = session(*server, "first");
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(1, row.type));
        EXPECT_EQ(mgmt(*first, row.type, row.args).letters, std::string("A,S,M,") + row.type);
    }
    // The replies alone do not show that a setting took effect; these two values come from the 'F'
    // and 'M' rows just sent.
    EXPECT_EQ(korvatest::serverOption(*first, "mvxUserFilterLimit"), "250");
    EXPECT_EQ(korvatest::serverOption(*first, "dcnChannelName"), "korva.changes");
    // A session that never authorised shows ':', then '*'.
    const std::string own = std::to_string(first->connectionId());
    // Returns the mark that follows this connection's number in the 'U' list, or "?" when no line
    // starts with the number.
    auto line = [&](DbClient& c) {
        for (const std::string& l : mgmt(c, 'U').texts)
            if (l.compare(0, own.size(), own) == 0) return l.substr(own.size(), 1);
        return std::string("?");
    };
    EXPECT_EQ(line(*first), ":");
    // While no password is set any text is accepted, yet it still marks the session as authorised.
    EXPECT_EQ(mgmt(*first, 'A', {"S:anything"}).letters, "A,S,M,A");
    EXPECT_EQ(line(*first), "*");

    // Set a password; from now on only authorised sessions administer.
    ASSERT_EQ(mgmt(*first, 'P', {"S:secret-1"}).letters, "A,S,M,P");
    auto admin = session(*server, "admin");
    ASSERT_EQ(mgmt(*admin, 'A', {"S:secret-1"}).letters, "A,S,M,A");
    auto plain = session(*server, "plain");
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(1, row.type));
        EXPECT_EQ(mgmt(*admin, row.type, row.args).letters, std::string("A,S,M,") + row.type);
        if (row.access == AdminFatal) {
            // The refusal ends the session, so each fatal row uses up a new one, while plain
            // serves all the other rows.
            auto once = session(*server, "once");
            const Outcome o = mgmt(*once, row.type, row.args);
            EXPECT_EQ(o.letters, std::string("A,F,M,") + row.type);
            EXPECT_EQ(firstText(o), "Only an administrator can carry out this operation");
            EXPECT_TRUE(ended(*once));
        } else {
            const Outcome o = mgmt(*plain, row.type, row.args);
            if (row.access == Anyone) {
                EXPECT_EQ(o.letters, std::string("A,S,M,") + row.type);
            } else {
                EXPECT_EQ(o.letters, std::string("A,F,M,") + row.type);
                EXPECT_EQ(firstText(o), "Only an administrator can carry out this operation");
            }
            // The administrator's list is asked, so the check does not depend on a further request
            // by plain itself.
            EXPECT_TRUE(listed(*admin, plain->connectionId()));
        }
    }
    // KillServer from a session that did not authorise: refused, the
    // server goes on.
    EXPECT_EQ(firstText(mgmt(*plain, 'K')), "Only an administrator can carry out this operation");
    EXPECT_TRUE(server->running());
    EXPECT_TRUE(listed(*admin, plain->connectionId()));
}

TEST_F(MgmtE2E, PasswordsAuthorizeAndSettings)
{
    // With no password set, or with secret-1 set, the Authorize below succeeds, so its result goes
    // unchecked; the ASSERT on the password change is what proves the rights.
    auto admin = session(*server, "admin");
    // The suite's first test may have set one already.
    mgmt(*admin, 'A', {"S:secret-1"});
    ASSERT_EQ(mgmt(*admin, 'P', {"S:secret-2"}).letters, "A,S,M,P");

    auto other = session(*server, "other");
    // The former password must stop working as soon as it is replaced.
    const Outcome wrong = mgmt(*other, 'A', {"S:secret-1"});
    EXPECT_EQ(wrong.letters, "A,F,M,A");
    EXPECT_EQ(firstText(wrong), "Invalid password");
    EXPECT_EQ(firstText(mgmt(*other, 'P', {"S:mine"})),
              "Only an administrator can carry out this operation");
    EXPECT_NE(server->log().find("Management Authorize failed"), std::string::npos);

    // Admin-only settings: refused before Authorize, accepted after.
    Packet refused = exchange(*other, buildPacket('A', 'E', {"S:challengeResponse", "S:True"}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(korvatest::letters(refused.get()), "A,F,A,E");
    // The same session is used again, which also shows that neither the wrong password nor the
    // refused requests ended it.
    EXPECT_EQ(mgmt(*other, 'A', {"S:secret-2"}).letters, "A,S,M,A");
    Packet accepted = exchange(*other, buildPacket('A', 'E', {"S:challengeResponse", "S:True"}));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(korvatest::letters(accepted.get()), "A,S,A,E");

    // A filter limit below 1 ends the session.
    auto once = session(*server, "once");
    // Authorised first, so that the failure comes from the argument 0 and not from missing rights.
    ASSERT_EQ(mgmt(*once, 'A', {"S:secret-2"}).letters, "A,S,M,A");
    EXPECT_EQ(firstText(mgmt(*once, 'F', {"I:0"})), "protocol argument error");
    EXPECT_TRUE(ended(*once));

    // DCN initialise while notifications are off is fatal.
    auto init = session(*server, "init");
    ASSERT_EQ(mgmt(*init, 'A', {"S:secret-2"}).letters, "A,S,M,A");
    EXPECT_EQ(firstText(mgmt(*init, 'Q')),
              "You cannot initialise Data Change Notifications if they are disabled.");
    EXPECT_TRUE(ended(*init));

    // Letters that are no Management request end the session unanswered.
    auto odd = session(*server, "odd");
    EXPECT_EQ(mgmt(*odd, 'S').letters, "");
}

TEST_F(MgmtE2E, UnlockNeverReleasesATransactionsHold)
{
    auto admin = session(*server, "admin");
    mgmt(*admin, 'A', {"S:secret-1"});
    // If the test before has run, the password is secret-2: the first attempt fails, the session
    // stays open and this one succeeds.
    mgmt(*admin, 'A', {"S:secret-2"});
    auto writer = session(*server, "writer");
    ::mkdir((server->dataDir() + "/mgmt").c_str(), 0700);
    Reply o = open(*writer, "/mgmt/staged", "wb", 1, 1);
    ASSERT_TRUE(o.ok()) << o.describe();
    ASSERT_TRUE(write(*writer, o.integer(0), "staged bytes").ok());
    // Closing the handle does not commit: no Cache Close is sent, so the writer's transaction
    // stays open and keeps its hold on the file.
    ASSERT_TRUE(closeHandle(*writer, o.integer(0)).ok());
    const std::string id = "I:" + std::to_string(writer->connectionId());
    // An unlock names the holder by connection number as well as the path.
    const Outcome refused = mgmt(*admin, 'X', {id, "S:/mgmt/staged"});
    EXPECT_EQ(refused.letters, "A,F,M,X");
    EXPECT_NE(firstText(refused).find("open transaction"), std::string::npos);
    bool stillHeld = false;
    // The colons on both sides make the whole path match, so a longer name such as /mgmt/staged2
    // would not count.
    for (const std::string& l : mgmt(*admin, 'L').texts)
        stillHeld = stillHeld || l.find(":/mgmt/staged:") != std::string::npos;
    EXPECT_TRUE(stillHeld);
    // A plain hold is released.
    ASSERT_TRUE(lock(*writer, 'L', "/mgmt/plain", 1).ok());
    // Same administrator and same holder as in the refused request, so the open transaction is
    // what makes the difference.
    EXPECT_EQ(mgmt(*admin, 'X', {id, "S:/mgmt/plain"}).letters, "A,S,M,X");
    for (const std::string& l : mgmt(*admin, 'L').texts)
        EXPECT_EQ(l.find(":/mgmt/plain:"), std::string::npos) << l;
}

}  // namespace
