/*
 * Reads, writes and runs the request that opens a discussion. The constructor and toToken go
 * through the same thirteen tagged fields in the same order, so a change to one must be made in
 * the other. executeSql inserts the Discussion row first, because the other two rows carry its id,
 * then selects the new rows back through the query's tokeniser. The tokeniser's state shows
 * whether the rows arrived, and only then is the transaction committed and the notification sent.
 */
#include "database/CreateDiscussionCommand.h"

#include "database/DiscussionCommand.h"
#include "database/DiscussionNotification.h"
#include "database/DiscussionResultTokeniser.h"
#include "database/DiscussionSerializer.h"
#include "database/Query.h"
#include "database/discussion_hooks.h"
#include "database/tokens.h"
#include "general/debug.h"

namespace discussion {

using relationaldb::Command;

CreateDiscussionCommand::CreateDiscussionCommand(std::unique_ptr<GenericReader>& reader)
{
    // The calls follow the order of the fields in the text, which differs from the order of the
    // members in the class.
    Uri = reader->expectString(T_Uri);
    ModuleIndex = reader->expectString(T_ModuleIndex);
    AbsNo = reader->expectInteger(T_AbsNo);
    DiscussionExternalId = reader->expectString(T_DiscussionExternalId);
    CommentExternalId = reader->expectString(T_CommentExternalId);
    ObjectTimestamp = reader->expectInteger(T_ObjectTimestamp);
    Summary = reader->expectString(T_Summary);
    UserId = reader->expectString(T_UserId);
    UserName = reader->expectString(T_UserName);
    FullName = reader->expectString(T_FullName);
    Text = reader->expectString(T_Text);
    BaselineIndex = reader->expectString(T_BaselineIndex);
    // Any positive number counts as true; toToken writes it back as 1, so a 5 that was read does
    // not survive as 5.
    WasCurrent = reader->expectInteger(T_WasCurrent) > 0;
}

void CreateDiscussionCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    // The helper needs a name: an unnamed temporary would be destroyed before the first field is
    // written.
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_CreateDiscussion);
    writer->writeString(T_Uri, Uri);
    writer->writeString(T_ModuleIndex, ModuleIndex);
    writer->writeInteger(T_AbsNo, AbsNo);
    writer->writeString(T_DiscussionExternalId, DiscussionExternalId);
    writer->writeString(T_CommentExternalId, CommentExternalId);
    writer->writeInteger(T_ObjectTimestamp, ObjectTimestamp);
    writer->writeString(T_Summary, Summary);
    writer->writeString(T_UserId, UserId);
    writer->writeString(T_UserName, UserName);
    writer->writeString(T_FullName, FullName);
    writer->writeString(T_Text, Text);
    writer->writeString(T_BaselineIndex, BaselineIndex);
    writer->writeInteger(T_WasCurrent, WasCurrent ? 1 : 0);
}

namespace {

// Drops the bytes of a UTF-8 character cut in two at the end.
void dropCutCharacter(std::string& text)
{
    // Walks back over continuation bytes (10xxxxxx) until lead - 1 is the index of the byte that
    // starts the character. For a text ending in E2 82, one continuation byte is passed and E2
    // announces three bytes; 1 + 1 < 3, so both go. With E2 82 AC the character is complete and
    // stays.
    size_t lead = text.size();
    int continuation = 0;
    while (lead > 0 && continuation < 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++continuation;
    }
    // Reached for an empty text, or one made up of continuation bytes alone.
    if (lead == 0) return;
    const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
    const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > 1 && continuation + 1 < length) text.erase(lead - 1);
}

}  // namespace

std::string CreateDiscussionCommand::deriveSummary(const std::string& summary,
                                                   const std::string& text)
{
    // A given summary is stored at its full length; the limit of 90 bytes applies to derived ones
    // only.
    if (!summary.empty()) return summary;
    std::string derived = text.substr(0, 90);
    if (text.size() <= 90) return derived;
    // Punctuation is preferred, and a space is looked for only when the 90 bytes hold no such
    // mark.
    std::string::size_type p = derived.find_last_of(".,!?");
    if (p == std::string::npos) p = derived.find_last_of(' ');
    // The break must leave at least 32 bytes. A last comma at index 40 gives a summary of 41
    // bytes, comma included; one at index 10 is too early, and the cut at 90 bytes stands.
    if (p != std::string::npos && p >= 31) {
        derived.erase(p + 1);
        return derived;
    }
    // Only this path can end inside a character, as the one above cuts right after an ASCII byte.
    dropCutCharacter(derived);
    return derived;
}

Message CreateDiscussionCommand::executeSql(relationaldb::Query* query) const
{
    // Each return before the commit destroys this object with the transaction uncommitted.
    std::unique_ptr<relationaldb::Query::Transaction> transaction(query->beginTransaction());
    // Taken once, so that the discussion and its first comment carry the same creation time.
    const std::string now = std::to_string(static_cast<long long>(storeNow()));
    const std::string ts = std::to_string(ObjectTimestamp);
    int discussionId = 0;
    // Client strings go through safeSql, while numbers are formatted from integers and need no
    // quoting. The new row's id comes back in discussionId.
    Message status = query->executeInsertSql(
        "INSERT INTO Discussion(Summary,CreatedById,CreatedByUserName,CreatedByFullName,CreatedOn,"
        "CreateObjectTimestamp,NextCommentSequenceNumber,Status,ParentCommentDiscussionId,"
        "ParentCommentSequenceNumber) VALUES(" +
            Command::safeSql(deriveSummary(Summary, Text)) + "," + Command::safeSql(UserId) + "," +
            Command::safeSql(UserName) + "," + Command::safeSql(FullName) + "," + now + "," + ts +
            ",1,1,-1,-1);",
        discussionId);
    if (status.failure()) return status;
    // The call requires somewhere to put the id, but nothing refers to the ObjectDiscussion row by
    // it.
    int unused = 0;
    status = query->executeInsertSql(
        "INSERT INTO ObjectDiscussion(ModuleIndex,AbsNo,DiscussionExternalId,DiscussionId) "
        "VALUES(" +
            Command::safeSql(ModuleIndex) + "," + std::to_string(AbsNo) + "," +
            Command::safeSql(DiscussionExternalId) + "," + std::to_string(discussionId) + ");",
        unused);
    if (status.failure()) return status;
    int commentId = 0;
    status = query->executeInsertSql(
        "INSERT INTO Comment(CommentExternalId,Text,VersionIndex,WasCurrent,CreatedById,"
        "CreatedByUserName,CreatedByFullName,CreatedOn,LastModifiedByObjectTimestamp,DiscussionId,"
        "SequenceNumber,LeaveDiscussionOpen) VALUES(" +
            Command::safeSql(CommentExternalId) + "," + Command::safeSql(Text) + "," +
            Command::safeSql(BaselineIndex) + "," + (WasCurrent ? "1" : "0") + "," +
            Command::safeSql(UserId) + "," + Command::safeSql(UserName) + "," +
            Command::safeSql(FullName) + "," + now + "," + ts + "," + std::to_string(discussionId) +
            ",1,1);",
        commentId);
    if (status.failure()) return status;

    // Both rows read back, each must come exactly once.
    auto* tokeniser = dynamic_cast<CreateDiscussionResultTokeniser*>(query->getTokeniser());
    const Message internal = FacilityMessage<801>(String_Internal_Error.text, 2);
    status = query->executeSql(
        "SELECT ObjectDiscussion.ModuleIndex,ObjectDiscussion.AbsNo,"
        "ObjectDiscussion.DiscussionExternalId,Discussion.* FROM Discussion INNER JOIN "
        "ObjectDiscussion ON DiscussionId = Discussion.Id WHERE Discussion.Id = " +
        std::to_string(discussionId) + ";");
    if (status.failure()) return status;
    // State 2 is expected after the discussion row and state 4 after the comment row. The null
    // test here also covers the later use of tokeniser.
    if (!tokeniser || tokeniser->getState() != 2) return internal;
    status = query->executeSql(
        "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,Comment.* FROM "
        "Comment INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = "
        "Comment.DiscussionId "
        "WHERE Comment.Id = " +
        std::to_string(commentId) + ";");
    if (status.failure()) return status;
    if (tokeniser->getState() != 4) return internal;

    // The commit waits for both rows to be read back, and the notification follows it, so a failed
    // read-back announces nothing.
    transaction->commitTransaction();
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                        "CreateDiscussion by %s as UserName '%s'",
                                        requester().c_str(), loggable(UserName).c_str());
    if (notificationsEnabled()) sendNotification(dcnMessage(dcnDiscussionAdded(Uri)));
    return status;
}

}  // namespace discussion
