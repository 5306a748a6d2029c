#ifndef KORVA_DATABASE_ADDCOMMENTCOMMAND_H
#define KORVA_DATABASE_ADDCOMMENTCOMMAND_H
// "AddComment": a comment added to a discussion only while the discussion is
// in the state the client last read (next comment number, last version and
// object time stamp, status, no archive lock); otherwise nothing is written
// and the client is told its data is stale.  The comment may close or
// reopen the discussion.  One transaction; announced after the commit.

#include <string>

#include "database/DiscussionCommand.h"

namespace discussion {

class AddCommentCommand : public WriteCommand<CommentResultTokeniser> {
public:
    // Reads the sixteen fields in their order; failures are thrown.
    explicit AddCommentCommand(std::unique_ptr<GenericReader>& reader);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(relationaldb::Query* query) const override;

    // The conditional INSERT ... SELECT for the time now.
    std::string insertSql(long long now) const;

private:
    std::string ModuleIndex;
    std::string Uri;
    std::string CommentExternalId;
    int AbsNo = 0;
    int DiscussionId = 0;
    std::string DiscussionExternalId;
    int SequenceNumber = 0;
    int ObjectTimestamp = 0;
    std::string Text;
    std::string UserId;
    std::string UserName;
    std::string FullName;
    std::string BaselineIndex;
    bool WasCurrent = false;
    bool LeaveDiscussionOpen = false;
    bool ToOpenDiscussion = false;
};

}  // namespace discussion

#endif
