/*
 * Builds the fixed SELECT heads to which SelectCommand::toSql appends the client's WHERE clause
 * and the semicolon. Both heads join to the object table, so a discussion or comment without a row
 * there is not returned.
 */
#include "database/DiscussionCommand.h"

#include "database/DiscussionSerializer.h"
#include "database/tokens.h"

namespace discussion {

Message sprocsNotSupported()
{
    return FacilityMessage<801>(relationaldb::Error_Sprocs_Not_Supported.text, 1);
}

const char* DiscussionCommand::tag() const { return T_Discussion; }

std::string DiscussionCommand::head() const
{
    // The discussion's own columns come last, so on a name clash their non-NULL values win in
    // rowValues.
    const std::string& od = TABLE_OBJECTDISCUSSION;
    return "SELECT " + od + "." + OD_FIELD_MODULEINDEX + "," + od + "." + OD_FIELD_ABSNO + "," +
           od + "." + OD_FIELD_EXTERNALID + "," + TABLE_DISCUSSION + ".* FROM " + TABLE_DISCUSSION +
           " INNER JOIN " + od + " ON " + OD_FIELD_DISCUSSIONID + " = " + TABLE_DISCUSSION + "." +
           FIELD_ID;
}

const char* CommentCommand::tag() const { return T_Comment; }

std::string CommentCommand::head() const
{
    // The join column needs its table name here, because the comment table has a discussionId
    // column as well.
    const std::string& od = TABLE_OBJECTDISCUSSION;
    return "SELECT " + od + "." + OD_FIELD_EXTERNALID + "," + od + "." + OD_FIELD_MODULEINDEX +
           "," + TABLE_COMMENT + ".* FROM " + TABLE_COMMENT + " INNER JOIN " + od + " ON " + od +
           "." + OD_FIELD_DISCUSSIONID + " = " + TABLE_COMMENT + "." + COMMENT_FIELD_DISCUSSIONID;
}

}  // namespace discussion
