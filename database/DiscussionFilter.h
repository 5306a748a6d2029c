#ifndef KORVA_DATABASE_DISCUSSIONFILTER_H
#define KORVA_DATABASE_DISCUSSIONFILTER_H
// "DiscussionFilter": the distinct (object number, discussion external id)
// pairs of the discussions a statement tree selects.

#include "database/DiscussionCommand.h"

namespace discussion {

class DiscussionFilter : public SelectCommand<DiscussionFilterTokeniser> {
public:
    DiscussionFilter() = default;
    explicit DiscussionFilter(std::unique_ptr<GenericReader>& reader);

protected:
    const char* tag() const override;
    std::string head() const override;
};

}  // namespace discussion

#endif
