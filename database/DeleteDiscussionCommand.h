#ifndef KORVA_DATABASE_DELETEDISCUSSIONCOMMAND_H
#define KORVA_DATABASE_DELETEDISCUSSIONCOMMAND_H
// "DeleteDiscussion": a discussion, its comments and its tie to the object
// removed in one transaction, then announced.  "IsDiscussionDeleted" reads
// nothing and answers an empty result.

#include <string>

#include "database/DiscussionCommand.h"

namespace discussion {

class DeleteDiscussionCommand : public WriteCommand<CommentResultTokeniser> {
public:
    explicit DeleteDiscussionCommand(std::unique_ptr<GenericReader>& reader);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(relationaldb::Query* query) const override;

private:
    std::string ModuleIndex;
    std::string DiscussionExternalId;
    std::string Uri;
    int AbsNo = 0;
};

class IsDiscussionDeletedCommand : public WriteCommand<CommentResultTokeniser> {
public:
    explicit IsDiscussionDeletedCommand(std::unique_ptr<GenericReader>& reader);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(relationaldb::Query* query) const override;

private:
    std::string ModuleIndex;
    int AbsNo = 0;
    std::string DiscussionExternalId;
};

}  // namespace discussion

#endif
