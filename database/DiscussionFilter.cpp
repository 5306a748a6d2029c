/*
 * Supplies the record name and SELECT head for a query that returns only identifying pairs,
 * leaving the WHERE clause and execution to SelectCommand.
 */
#include "database/DiscussionFilter.h"

#include "database/DiscussionSerializer.h"
#include "database/tokens.h"

namespace discussion {

DiscussionFilter::DiscussionFilter(std::unique_ptr<GenericReader>& reader) : SelectCommand(reader)
{}

const char* DiscussionFilter::tag() const { return T_DiscussionFilter; }

std::string DiscussionFilter::head() const
{
    // The tokeniser takes these two columns by position: keep their order.
    const std::string& od = TABLE_OBJECTDISCUSSION;
    // DISTINCT folds equal pairs into one: 12 with "d1" found twice gives one row. A third column
    // would trip the tokeniser's column check.
    return "SELECT DISTINCT " + od + "." + OD_FIELD_ABSNO + "," + od + "." + OD_FIELD_EXTERNALID +
           " FROM " + TABLE_DISCUSSION + " INNER JOIN " + od + " ON " + OD_FIELD_DISCUSSIONID +
           " = " + TABLE_DISCUSSION + "." + FIELD_ID;
}

}  // namespace discussion
