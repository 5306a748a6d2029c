/*
 * Turns a delete request into SQL: the constructor takes the fields from the reader, toToken
 * writes them back out, and executeSql removes the rows, commits and then announces the deletion.
 * A second command carries the same fields without the Uri and runs no SQL. In both, the
 * constructor and toToken go through the fields in the same sequence, so a field added to one
 * needs the same place in the other.
 */
#include "database/DeleteDiscussionCommand.h"

#include "database/DiscussionCommand.h"
#include "database/DiscussionNotification.h"
#include "database/DiscussionResultTokeniser.h"
#include "database/Query.h"
#include "database/discussion_hooks.h"
#include "database/tokens.h"
#include "general/debug.h"

namespace discussion {

using relationaldb::Command;

DeleteDiscussionCommand::DeleteDiscussionCommand(std::unique_ptr<GenericReader>& reader)
{
    Uri = reader->expectString(T_Uri);
    ModuleIndex = reader->expectString(T_ModuleIndex);
    AbsNo = reader->expectInteger(T_AbsNo);
    DiscussionExternalId = reader->expectString(T_DiscussionExternalId);
}

void DeleteDiscussionCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    // The helper needs a name: a temporary would be destroyed at the end of this statement, before
    // the fields are written.
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_DeleteDiscussion);
    writer->writeString(T_Uri, Uri);
    writer->writeString(T_ModuleIndex, ModuleIndex);
    writer->writeInteger(T_AbsNo, AbsNo);
    writer->writeString(T_DiscussionExternalId, DiscussionExternalId);
}

Message DeleteDiscussionCommand::executeSql(relationaldb::Query* query) const
{
    std::unique_ptr<relationaldb::Query::Transaction> transaction(query->beginTransaction());
    // The value is spliced into the SQL below with no quotes added there, so any quoting it needs
    // has to come from safeSql.
    const std::string id = Command::safeSql(DiscussionExternalId);
    // If the external id is tied to discussion 7, this yields 7, and the first two deletes remove
    // the comments of 7 and then discussion 7 itself. An id without a tie yields no rows, so those
    // deletes match nothing.
    const std::string discussions =
        "(SELECT discussionId FROM ObjectDiscussion WHERE objectDiscussion.discussionExternalId "
        "= " +
        id + ")";
    // The tie to the object goes last: the first two find the discussion by it.
    for (const std::string& sql :
         {"DELETE FROM Comment WHERE comment.discussionId IN " + discussions + ";",
          "DELETE FROM Discussion WHERE discussion.Id IN " + discussions + ";",
          "DELETE FROM ObjectDiscussion WHERE objectDiscussion.discussionExternalId = " + id +
              ";"}) {
        Message status = query->executeSql(sql);
        // A failed statement ends the run here: the later deletes, the commit, the log line and
        // the notification are all skipped.
        if (status.failure()) return status;
    }
    // Commit comes before the notification, so that receivers are not told of a deletion still
    // pending.
    transaction->commitTransaction();
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal, "DeleteDiscussion by %s of '%s'",
                                        requester().c_str(),
                                        loggable(DiscussionExternalId).c_str());
    // The request has no integer id: the text form serves an empty one too.
    if (notificationsEnabled())
        sendNotification(dcnMessage(dcnDiscussionDeleted(Uri, DiscussionExternalId)));
    return Message();
}

IsDiscussionDeletedCommand::IsDiscussionDeletedCommand(std::unique_ptr<GenericReader>& reader)
{
    ModuleIndex = reader->expectString(T_ModuleIndex);
    AbsNo = reader->expectInteger(T_AbsNo);
    DiscussionExternalId = reader->expectString(T_DiscussionExternalId);
}

void IsDiscussionDeletedCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_DiscussionDeleted);
    writer->writeString(T_ModuleIndex, ModuleIndex);
    writer->writeInteger(T_AbsNo, AbsNo);
    writer->writeString(T_DiscussionExternalId, DiscussionExternalId);
}

// No store query answers the test: the result stays empty.
Message IsDiscussionDeletedCommand::executeSql(relationaldb::Query*) const { return Message(); }

}  // namespace discussion
