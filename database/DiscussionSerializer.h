/*
 * Gives SQL-building code and the serializers one shared spelling of the store's names, with a
 * prefix on the column constants to tell the tables apart where their texts coincide. The
 * constants are inline, so a program has one object for each, however many files include the
 * header. The serializer classes declare static functions and no data: the stream position lives
 * in the caller's reader or writer, and a record still open lives in the Helper handed back.
 * Discussions are the case where that Helper reaches the caller; comments and filtered discussions
 * return nothing to hold.
 */
#ifndef KORVA_DATABASE_DISCUSSIONSERIALIZER_H
#define KORVA_DATABASE_DISCUSSIONSERIALIZER_H
// The store's table and column names, and the serializers that move one
// discussion, comment or filtered-discussion record between a value map
// and a token stream.

#include <memory>
#include <string>

#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/ResultTokeniser.h"

namespace discussion {

inline const std::string TABLE_OBJECTDISCUSSION = "ObjectDiscussion";
inline const std::string TABLE_DISCUSSION = "Discussion";
inline const std::string TABLE_COMMENT = "Comment";
inline const std::string TABLE_LOG = "Log";
// InitialiseRelationalStoreCommand uses this name twice: in its SELECT, and in the text "no such
// table: Configuration" that it compares with the failure. A name that differs from the schema's
// would stop an existing store from being recognised.
inline const std::string TABLE_CONFIG = "Configuration";
inline const std::string TABLE_RELATEDDISCUSSION = "RelatedDiscussion";

// The text "Id" also serves FIELD_ID, COMMENT_FIELD_ID, LOG_FIELD_ID and RD_FIELD_ID, so a
// statement joining such tables has to qualify the column with its table.
inline const std::string OD_FIELD_ID = "Id";
inline const std::string OD_FIELD_MODULEINDEX = "ModuleIndex";
inline const std::string OD_FIELD_ABSNO = "AbsNo";
inline const std::string OD_FIELD_EXTERNALID = "DiscussionExternalId";
inline const std::string OD_FIELD_DISCUSSIONID = "DiscussionId";

inline const std::string FIELD_ID = "Id";
inline const std::string FIELD_SUMMARY = "Summary";
inline const std::string FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
inline const std::string FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
inline const std::string FIELD_CREATEDBYID = "CreatedById";
inline const std::string FIELD_CREATEDON = "CreatedOn";
// The text starts with "Create", not "Created" as in the constant; SQL needs the text, so tidying
// it would name a different column.
inline const std::string FIELD_CREATEDOBJECTTIMESTAMP = "CreateObjectTimestamp";
inline const std::string FIELD_LASTMODIFIEDON = "LastModifiedOn";
inline const std::string FIELD_LASTMODIFIEDBYUSERNAME = "LastModifiedByUserName";
inline const std::string FIELD_LASTMODIFIEDBYFULLNAME = "LastModifiedByFullName";
inline const std::string FIELD_LASTMODIFIEDBYID = "LastModifiedById";
// This text has no "By", unlike the comment column "LastModifiedByObjectTimestamp", so the two
// cannot stand in for each other.
inline const std::string FIELD_LASTMODIFIEDOBJECTTIMESTAMP = "LastModifiedObjectTimestamp";
inline const std::string FIELD_FIRSTVERSIONINDEX = "FirstVersionIndex";
inline const std::string FIELD_LASTVERSIONINDEX = "LastVersionIndex";
inline const std::string FIELD_NEXTCOMMENTSEQUENCENUMBER = "NextCommentSequenceNumber";
inline const std::string FIELD_STATUS = "Status";
inline const std::string FIELD_PARENTCOMMENTDISCUSSIONID = "ParentCommentDiscussionId";
inline const std::string FIELD_PARENTCOMMENTSEQUENCENUMBER = "ParentCommentSequenceNumber";
inline const std::string FIELD_ARCHIVELOCK = "ArchiveLock";
inline const std::string FIELD_ARCHIVEDDISCUSSIONID = "ArchivedDiscussionId";

inline const std::string COMMENT_FIELD_ID = "Id";
inline const std::string COMMENT_FIELD_EXTERNALID = "CommentExternalId";
inline const std::string COMMENT_FIELD_TEXT = "Text";
inline const std::string COMMENT_FIELD_VERSIONINDEX = "VersionIndex";
inline const std::string COMMENT_FIELD_WASCURRENT = "WasCurrent";
// From here to COMMENT_FIELD_CREATEDON the texts equal those of the matching FIELD_ constants; in
// a join the table name has to tell them apart.
inline const std::string COMMENT_FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
inline const std::string COMMENT_FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
inline const std::string COMMENT_FIELD_CREATEDBYID = "CreatedById";
inline const std::string COMMENT_FIELD_CREATEDON = "CreatedOn";
// The column's name in the store, not the constant's.
inline const std::string COMMENT_FIELD_CREATEDOBJECTTIMESTAMP = "LastModifiedByObjectTimestamp";
inline const std::string COMMENT_FIELD_DISCUSSIONID = "DiscussionId";
inline const std::string COMMENT_FIELD_SEQUENCENUMBER = "SequenceNumber";
inline const std::string COMMENT_FIELD_LEAVEDISCUSSIONOPEN = "LeaveDiscussionOpen";

// Together with TABLE_CONFIG this makes the version query "SELECT SchemaVersion FROM
// Configuration;".
inline const std::string CFG_FIELD_SCHEMAVERSION = "SchemaVersion";
inline const std::string LOG_FIELD_ID = "Id";
inline const std::string LOG_FIELD_ERRORCODE = "ErrorCode";
inline const std::string LOG_FIELD_ERRORSTRING = "ErrorString";
inline const std::string LOG_FIELD_SEVERITY = "Severity";
inline const std::string LOG_FIELD_TIMESTAMP = "Timestamp";  // no code reads the Log table
inline const std::string RD_FIELD_ID = "Id";
inline const std::string RD_FIELD_DISCUSSIONID1 = "DiscussionId1";
inline const std::string RD_FIELD_DISCUSSIONID2 = "DiscussionId2";

class DiscussionSerializer {
public:
    // Leaves the "Discussion" record open: releasing the result ends it.
    static std::unique_ptr<GenericWriter::Helper> save(std::unique_ptr<GenericWriter>& writer,
                                                       const relationaldb::ValueMap& values);
    // Keep the result for as long as fields inside the record remain to be read: releasing it
    // consumes the end token, and a discarded result is released at once.
    static std::unique_ptr<GenericReader::Helper> load(std::unique_ptr<GenericReader>& reader,
                                                       relationaldb::ValueMap& values);
};

class CommentSerializer {
public:
    static void save(std::unique_ptr<GenericWriter>& writer, const relationaldb::ValueMap& values);
    static void load(std::unique_ptr<GenericReader>& reader, relationaldb::ValueMap& values);
};

class FilteredDiscussionSerializer {
public:
    static void save(std::unique_ptr<GenericWriter>& writer, const relationaldb::ValueMap& values);
    static void load(std::unique_ptr<GenericReader>& reader, relationaldb::ValueMap& values);
};

}  // namespace discussion

#endif
