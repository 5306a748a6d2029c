// End to end: the discussion writes' change notifications from korvad to a
// private broker: one text per committed write, after the commit, none for
// a stale one.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "general/support/shared_broker.h"
#include "general/support/test_broker.h"
#include "server/support/relational_session.h"

using namespace reltest;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new korvatest::SharedBroker);

// Builds one field of a request, with a trailing space so that fields can be strung together:
// ModuleIndex and "12" give "<ModuleIndex <12> > ".
std::string f(const char* name, const std::string& value)
{
    return "<" + std::string(name) + " <" + escaped(value) + "> > ";
}

TEST(DiscussionNotifications, EachCommittedWriteIsAnnouncedOnce)
{
    ASSERT_EQ("", korvatest::SharedBroker::startError());
    korvatest::TestBroker& broker = *korvatest::SharedBroker::broker();
    // Subscribed before the server starts, so no text of this run can be missed.
    korvatest::TestSubscriber subscriber(broker.uri(), "/topic/talk");
    ASSERT_TRUE(subscriber.waitReady());
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(
                      c, {"-dcnEnable", "-dcnBrokerUri", broker.uri(), "-dcnChannelName", "talk"}));
    ASSERT_FALSE(ask(c, irs("3", "0")).failed);

    // The markup characters here and the quote in the external id must survive two escapings: that
    // of the request and, in the notice, that of XML.
    const std::string uri = "db://x?a=1&b=<2>";
    Answer made = ask(
        c, request("<CreateDiscussion " + f("Uri", uri) + f("ModuleIndex", "12") + "<AbsNo <7> > " +
                   f("DiscussionExternalId", "d\"1") + f("CommentExternalId", "c1") +
                   "<ObjectTimestamp <100> > " + f("Summary", "") + f("UserId", "u") +
                   f("UserName", "n") + f("FullName", "f") + f("Text", "hi") +
                   f("BaselineIndex", "b") + "<WasCurrent <1> > >"));
    ASSERT_EQ(2u, made.parsed().records.size()) << made.text << made.body;
    // DiscussionId is 0, so the external id picks the discussion. Each comment expects it to be
    // open, and leaveOpen 0 closes it.
    auto comment = [&](int sequence, int leaveOpen) {
        return ask(c, request("<AddComment " + f("Uri", uri) + f("ModuleIndex", "12") +
                              "<AbsNo <7> > <DiscussionId <0> > " +
                              f("DiscussionExternalId", "d\"1") + f("CommentExternalId", "c2") +
                              "<ObjectTimestamp <100> > " + f("UserId", "u") + f("UserName", "n") +
                              f("FullName", "f") + f("Text", "more") + f("BaselineIndex", "b") +
                              "<WasCurrent <1> > <LeaveDiscussionOpen <" +
                              std::to_string(leaveOpen) + "> > <ToOpenDiscussion <1> > " +
                              "<SequenceNumber <" + std::to_string(sequence) + "> > >"));
    };
    // The first comment holds number 1, so -1 takes 2. Asking for 2 again is then stale, and 3 is
    // the next number that fits.
    EXPECT_EQ("Comment", comment(-1, 1).parsed().records.at(0).name);
    EXPECT_EQ("Error", comment(2, 1).parsed().records.at(0).name);  // stale: not announced
    EXPECT_EQ("Comment", comment(3, 0).parsed().records.at(0).name);
    EXPECT_FALSE(ask(c, request("<DeleteDiscussion " + f("Uri", uri) + f("ModuleIndex", "12") +
                                "<AbsNo <7> > " + f("DiscussionExternalId", "d\"1") + ">"))
                     .failed);

    const std::string u = "db://x?a=1&amp;b=&lt;2&gt;";
    // In order: the creation, which carries no id; comment 2; comment 3, announced as a state
    // change because it closes the discussion; and the deletion, without sequence or time stamp.
    // The time stamp 100 is the ObjectTimestamp sent with the comments.
    const std::vector<std::string> expected = {
        "<dcmessage><dc uri=\"" + u + "\" ><invalidation name=\"discussions\" /></dc></dcmessage>",
        "<dcmessage><dc uri=\"" + u +
            "\" id=\"d&quot;1\" uwqSequence=\"2\" uwqTimestamp=\"100\" ><invalidation "
            "name=\"comments\" /></dc></dcmessage>",
        "<dcmessage><dc uri=\"" + u +
            "\" id=\"d&quot;1\" uwqSequence=\"3\" uwqTimestamp=\"100\" ><invalidation "
            "name=\"state\" /></dc></dcmessage>",
        "<dcmessage><dc uri=\"" + u +
            "\" id=\"d&quot;1\" ><invalidation name=\"state\" /></dc></dcmessage>",
    };
    std::vector<std::string> bodies;
    // Waiting for one message more than expected lets a fifth, such as one for the stale comment,
    // show up and fail the comparison. A good run therefore takes the full three seconds.
    for (const auto& m : subscriber.waitFor(expected.size() + 1, 3)) bodies.push_back(m.body);
    EXPECT_EQ(expected, bodies);
}

}  // namespace
