/*
 * Carries a new discussion comment from the token stream to the database and on to listeners. The
 * constructor and toToken are mirror images over the same fields. executeSql runs the statement
 * from insertSql inside a transaction, reads the new row back through the caller's query, and
 * commits; only then does it build and send a notification. The staleness check lives in the
 * INSERT's own WHERE clause, so checking and writing are one statement.
 */
#include "database/AddCommentCommand.h"

#include <cstdlib>

#include "database/DiscussionCommand.h"
#include "database/DiscussionNotification.h"
#include "database/DiscussionResultTokeniser.h"
#include "database/InitialiseRelationalStoreCommand.h"
#include "database/Query.h"
#include "database/discussion_hooks.h"
#include "database/tokens.h"
#include "general/debug.h"

namespace discussion {

using relationaldb::Command;

// The order of reads is the wire format and must stay the same as the order of writes in toToken;
// it differs from the order of the members in the class. The T_AddComment tag that toToken writes
// is not read here.
AddCommentCommand::AddCommentCommand(std::unique_ptr<GenericReader>& reader)
{
    Uri = reader->expectString(T_Uri);
    ModuleIndex = reader->expectString(T_ModuleIndex);
    AbsNo = reader->expectInteger(T_AbsNo);
    DiscussionId = reader->expectInteger(T_DiscussionId);
    DiscussionExternalId = reader->expectString(T_DiscussionExternalId);
    CommentExternalId = reader->expectString(T_CommentExternalId);
    ObjectTimestamp = reader->expectInteger(T_ObjectTimestamp);
    UserId = reader->expectString(T_UserId);
    UserName = reader->expectString(T_UserName);
    FullName = reader->expectString(T_FullName);
    Text = reader->expectString(T_Text);
    BaselineIndex = reader->expectString(T_BaselineIndex);
    // Any positive integer reads as true, while toToken writes only 1 or 0, so a 5 read here is
    // passed on as 1.
    WasCurrent = reader->expectInteger(T_WasCurrent) > 0;
    LeaveDiscussionOpen = reader->expectInteger(T_LeaveDiscussionOpen) > 0;
    ToOpenDiscussion = reader->expectInteger(T_ToOpenDiscussion) > 0;
    SequenceNumber = reader->expectInteger(T_SequenceNumber);
}

void AddCommentCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_AddComment);
    writer->writeString(T_Uri, Uri);
    writer->writeString(T_ModuleIndex, ModuleIndex);
    writer->writeInteger(T_AbsNo, AbsNo);
    writer->writeInteger(T_DiscussionId, DiscussionId);
    writer->writeString(T_DiscussionExternalId, DiscussionExternalId);
    writer->writeString(T_CommentExternalId, CommentExternalId);
    writer->writeInteger(T_ObjectTimestamp, ObjectTimestamp);
    writer->writeString(T_UserId, UserId);
    writer->writeString(T_UserName, UserName);
    writer->writeString(T_FullName, FullName);
    writer->writeString(T_Text, Text);
    writer->writeString(T_BaselineIndex, BaselineIndex);
    writer->writeInteger(T_WasCurrent, WasCurrent ? 1 : 0);
    writer->writeInteger(T_LeaveDiscussionOpen, LeaveDiscussionOpen ? 1 : 0);
    writer->writeInteger(T_ToOpenDiscussion, ToOpenDiscussion ? 1 : 0);
    writer->writeInteger(T_SequenceNumber, SequenceNumber);
}

// The values are selected from the matching Discussion row, so a failed condition selects no row
// and inserts nothing. The stored SequenceNumber is that row's NextCommentSequenceNumber, not the
// member. The column list and the SELECT list must keep the same order.
std::string AddCommentCommand::insertSql(long long now) const
{
    std::string sql =
        "INSERT INTO Comment(CommentExternalId,Text,VersionIndex,WasCurrent,CreatedById,"
        "CreatedByUserName,CreatedByFullName,CreatedOn,LastModifiedByObjectTimestamp,DiscussionId,"
        "SequenceNumber,LeaveDiscussionOpen)  SELECT " +
        Command::safeSql(CommentExternalId) + "," + Command::safeSql(Text) + ", " +
        Command::safeSql(BaselineIndex) + ", " + (WasCurrent ? "1" : "0") + ", " +
        Command::safeSql(UserId) + ", " + Command::safeSql(UserName) + ", " +
        Command::safeSql(FullName) + ", " + std::to_string(now) + "," +
        std::to_string(ObjectTimestamp) + ",Discussion.Id, NextCommentSequenceNumber, " +
        (LeaveDiscussionOpen ? "1" : "0") + " FROM Discussion";
    // An external id takes precedence; DiscussionId is used only when it is empty. The join is
    // needed because the external id is looked up through ObjectDiscussion.
    if (DiscussionExternalId.empty())
        sql += " WHERE Id = " + std::to_string(DiscussionId);
    else
        sql +=
            " INNER JOIN ObjectDiscussion ON Discussion.Id = ObjectDiscussion.DiscussionId WHERE "
            "DiscussionExternalId = " +
            Command::safeSql(DiscussionExternalId);
    // -1 means the client named no number and drops this condition. With 7, the insert happens
    // only while the discussion's next number is still 7.
    if (SequenceNumber != -1)
        sql += " AND NextCommentSequenceNumber = " + std::to_string(SequenceNumber);
    // ToOpenDiscussion is the Status the discussion must already have, not one to set. Equal time
    // stamps pass: with ObjectTimestamp 100, a discussion last modified at 100 matches and one at
    // 101 does not.
    sql += " AND LastVersionIndex <= " + Command::safeSql(BaselineIndex) +
           " AND LastModifiedObjectTimestamp <= " + std::to_string(ObjectTimestamp) +
           " AND Status = " + (ToOpenDiscussion ? "1" : "0") + " AND ArchiveLock IS NULL;";
    return sql;
}

Message AddCommentCommand::executeSql(relationaldb::Query* query) const
{
    std::unique_ptr<relationaldb::Query::Transaction> transaction(query->beginTransaction());
    int commentId = -1;
    Message status = query->executeConditionalInsertSql(
        insertSql(static_cast<long long>(storeNow())), commentId);
    // This return and the failure returns below all leave before commitTransaction is called.
    if (status.failure()) return status;
    status = query->executeSql(
        "SELECT ObjectDiscussion.ModuleIndex,ObjectDiscussion.DiscussionExternalId,Comment.* FROM "
        "Comment INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = "
        "Comment.DiscussionId "
        "WHERE Comment.Id = " +
        std::to_string(commentId) + ";");
    if (status.failure()) return status;

    // The notification's sequence number is looked up before the commit, by
    // the new row's id, so nothing after the commit can fail the command.
    const bool announce = notificationsEnabled();
    int sequence = SequenceNumber;
    // A positive number needs no look-up: the insert succeeded only because it equalled
    // NextCommentSequenceNumber, which is the value stored. -1 and 0 are looked up.
    if (announce && sequence <= 0) {
        auto* lookUp = new relationaldb::SystemCommand(
            "SELECT SequenceNumber FROM Comment WHERE Comment.Id = " + std::to_string(commentId) +
            ";");
        // A second query is used so that the row just selected stays in the caller's query. lookUp
        // is not deleted here, and its buffer is read while lookUpQuery still exists.
        std::unique_ptr<relationaldb::Query> lookUpQuery(
            relationaldb::QueryFactory::createQuery(lookUp));
        status = lookUp->executeSql(lookUpQuery.get());
        if (status.failure()) return status;
        sequence = static_cast<int>(std::strtol(lookUp->getBuffer().c_str(), nullptr, 10));
    }

    transaction->commitTransaction();
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                        "AddComment by %s as UserName '%s'", requester().c_str(),
                                        loggable(UserName).c_str());
    if (!announce) return status;
    // Equal flags mean the comment leaves the status as it was, so a plain comment is announced.
    // ToOpenDiscussion true with LeaveDiscussionOpen false closes the discussion and is announced
    // as a change to it.
    const bool kept = LeaveDiscussionOpen == ToOpenDiscussion;
    std::string element;
    if (DiscussionExternalId.empty())
        element = kept ? dcnCommentAdded(Uri, DiscussionId, sequence, ObjectTimestamp)
                       : dcnDiscussionChanged(Uri, DiscussionId, sequence, ObjectTimestamp);
    else
        element = kept ? dcnCommentAdded(Uri, DiscussionExternalId, sequence, ObjectTimestamp)
                       : dcnDiscussionChanged(Uri, DiscussionExternalId, sequence, ObjectTimestamp);
    sendNotification(dcnMessage(element));
    return status;
}

}  // namespace discussion
