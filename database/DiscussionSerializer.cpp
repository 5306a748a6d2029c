/*
 * Maps database columns to record fields through tables, so that saving and loading share one
 * description of each record. A save function opens the record and lets saveFields write the
 * table's entries from a map keyed by column name; the matching load expects the same record and
 * lets loadFields fill such a map. The order of a table is the order of the fields in the record,
 * so moving an entry changes the format for both directions.
 */
#include "database/DiscussionSerializer.h"

#include "database/tokens.h"

namespace discussion {

using relationaldb::Serializer;
using relationaldb::ValueMap;

namespace {

// Selects the Serializer call for a field. A new kind needs a case in both switches below, which
// have no default and would silently skip the field.
enum Kind { String, Integer, Long };

// One table entry: the field's name in the record, its column in the value map, and its type. The
// names are held by reference, and binding a reference to a constant does not read its value.
struct FieldSpec {
    const char* const& token;
    const std::string& column;
    Kind kind;
};

// Record fields in their order; the two time values are 64-bit.
const FieldSpec discussionFields[] = {
    {T_RelationalId, FIELD_ID, Integer},
    {T_Summary, FIELD_SUMMARY, String},
    {T_CreateUserName, FIELD_CREATEDBYUSERNAME, String},
    {T_CreateFullName, FIELD_CREATEDBYFULLNAME, String},
    {T_CreateUserId, FIELD_CREATEDBYID, String},
    {T_CreateModificationTimestamp, FIELD_CREATEDON, Long},
    {T_CreateObjectTimestamp, FIELD_CREATEDOBJECTTIMESTAMP, Integer},
    {T_LastUserName, FIELD_LASTMODIFIEDBYUSERNAME, String},
    {T_LastFullName, FIELD_LASTMODIFIEDBYFULLNAME, String},
    {T_LastUserId, FIELD_LASTMODIFIEDBYID, String},
    {T_LastModificationTimestamp, FIELD_LASTMODIFIEDON, Long},
    {T_LastObjectTimestamp, FIELD_LASTMODIFIEDOBJECTTIMESTAMP, Integer},
    {T_FirstVersion, FIELD_FIRSTVERSIONINDEX, String},
    {T_LastVersion, FIELD_LASTVERSIONINDEX, String},
    {T_NextSequenceNumber, FIELD_NEXTCOMMENTSEQUENCENUMBER, Integer},
    {T_Status, FIELD_STATUS, Integer},
    {T_ParentRelationalId, FIELD_PARENTCOMMENTDISCUSSIONID, Integer},
    {T_ParentSequenceNumber, FIELD_PARENTCOMMENTSEQUENCENUMBER, Integer},
    {T_ModuleIndex, OD_FIELD_MODULEINDEX, String},
    {T_AbsNo, OD_FIELD_ABSNO, Integer},
    {T_DiscussionExternalId, OD_FIELD_EXTERNALID, String},
};

// The module index and the discussion's external id are not comment columns: they come from the
// object table that CommentCommand::head joins in.
const FieldSpec commentFields[] = {
    {T_RelationalId, COMMENT_FIELD_ID, Integer},
    {T_CommentExternalId, COMMENT_FIELD_EXTERNALID, String},
    {T_Text, COMMENT_FIELD_TEXT, String},
    {T_ModuleIndex, OD_FIELD_MODULEINDEX, String},
    {T_VersionIndex, COMMENT_FIELD_VERSIONINDEX, String},
    {T_WasCurrent, COMMENT_FIELD_WASCURRENT, Integer},
    {T_UserName, COMMENT_FIELD_CREATEDBYUSERNAME, String},
    {T_FullName, COMMENT_FIELD_CREATEDBYFULLNAME, String},
    {T_UserId, COMMENT_FIELD_CREATEDBYID, String},
    {T_ModificationTimestamp, COMMENT_FIELD_CREATEDON, Long},
    {T_ObjectTimestamp, COMMENT_FIELD_CREATEDOBJECTTIMESTAMP, Integer},
    {T_DiscussionId, COMMENT_FIELD_DISCUSSIONID, Integer},
    {T_DiscussionExternalId, OD_FIELD_EXTERNALID, String},
    {T_SequenceNumber, COMMENT_FIELD_SEQUENCENUMBER, Integer},
    {T_LeaveDiscussionOpen, COMMENT_FIELD_LEAVEDISCUSSIONOPEN, Integer},
};

// The same two fields, in the same order, as DiscussionFilterTokeniser writes, but found here by
// column name instead of position.
const FieldSpec filteredFields[] = {
    {T_AbsNo, OD_FIELD_ABSNO, Integer},
    {T_DiscussionExternalId, OD_FIELD_EXTERNALID, String},
};

// N is deduced from the table, so the loop covers every entry and a new one needs no count
// changed. An entry such as T_AbsNo with OD_FIELD_ABSNO looks up the column in the map and writes
// it under the token.
template <size_t N>
void saveFields(const FieldSpec (&fields)[N], std::unique_ptr<GenericWriter>& writer,
                const ValueMap& values)
{
    for (const FieldSpec& f : fields) {
        switch (f.kind) {
        case String: Serializer::writeString(f.token, writer, f.column, values); break;
        case Integer: Serializer::writeInteger(f.token, writer, f.column, values); break;
        case Long: Serializer::writeLong(f.token, writer, f.column, values); break;
        }
    }
}

// The reverse of saveFields: it asks the reader for the tokens in table order and stores them
// under the column names, so the two walks have to stay alike.
template <size_t N>
void loadFields(const FieldSpec (&fields)[N], std::unique_ptr<GenericReader>& reader,
                ValueMap& values)
{
    for (const FieldSpec& f : fields) {
        switch (f.kind) {
        case String: Serializer::readString(f.token, reader, f.column, values); break;
        case Integer: Serializer::readInteger(f.token, reader, f.column, values); break;
        case Long: Serializer::readLong(f.token, reader, f.column, values); break;
        }
    }
}

}  // namespace

// Hands the record's helper to the caller, who decides how long to hold it;
// DiscussionResultTokeniser drops it at once, before anything else is written.
std::unique_ptr<GenericWriter::Helper> DiscussionSerializer::save(
    std::unique_ptr<GenericWriter>& writer, const ValueMap& values)
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_Discussion);
    saveFields(discussionFields, writer, values);
    return record;
}

// The values are filled in by the time this returns; as in save, the caller takes over the
// record's helper.
std::unique_ptr<GenericReader::Helper> DiscussionSerializer::load(
    std::unique_ptr<GenericReader>& reader, ValueMap& values)
{
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Discussion);
    loadFields(discussionFields, reader, values);
    return record;
}

// Unlike the discussion's save, this keeps the helper to itself, so it is released on return,
// after the last field.
void CommentSerializer::save(std::unique_ptr<GenericWriter>& writer, const ValueMap& values)
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_Comment);
    saveFields(commentFields, writer, values);
}

void CommentSerializer::load(std::unique_ptr<GenericReader>& reader, ValueMap& values)
{
    // Checks for the record before any field is read, and the helper stays alive until all of them
    // are.
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Comment);
    loadFields(commentFields, reader, values);
}

// Takes its values from a map, so a column missing there is left for the Serializer calls to deal
// with.
void FilteredDiscussionSerializer::save(std::unique_ptr<GenericWriter>& writer,
                                        const ValueMap& values)
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_FilteredDiscussion);
    saveFields(filteredFields, writer, values);
}

// Fills the map under the object table's column names, the same keys that save looks up.
void FilteredDiscussionSerializer::load(std::unique_ptr<GenericReader>& reader, ValueMap& values)
{
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_FilteredDiscussion);
    loadFields(filteredFields, reader, values);
}

}  // namespace discussion
