#ifndef KORVA_DATABASE_CREATEDISCUSSIONCOMMAND_H
#define KORVA_DATABASE_CREATEDISCUSSIONCOMMAND_H
// "CreateDiscussion": a new discussion on an object with its first comment,
// in one transaction: the three rows inserted, both read back as the
// result, committed, then announced when notifications are enabled.

#include <string>

#include "database/DiscussionCommand.h"

namespace discussion {

class CreateDiscussionCommand : public WriteCommand<CreateDiscussionResultTokeniser> {
public:
    // Reads the thirteen fields in their order; failures are thrown.
    explicit CreateDiscussionCommand(std::unique_ptr<GenericReader>& reader);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(relationaldb::Query* query) const override;

    // The summary stored: the given one, else one derived from the text.
    static std::string deriveSummary(const std::string& summary, const std::string& text);

private:
    std::string ModuleIndex;
    std::string BaselineIndex;
    bool WasCurrent = false;
    int AbsNo = 0;
    std::string Uri;
    std::string DiscussionExternalId;
    std::string CommentExternalId;
    int ObjectTimestamp = 0;
    std::string Summary;
    std::string UserId;
    std::string UserName;
    std::string FullName;
    std::string Text;
};

}  // namespace discussion

#endif
