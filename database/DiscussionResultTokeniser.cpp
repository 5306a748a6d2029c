/*
 * Turns result rows into token records. The plain tokenisers map a row by column name and leave
 * the fields to the serializers, while the filter reads its two columns by position. The create
 * tokeniser keeps one writer across two rows and uses its state to decide which record comes next.
 */
#include "database/DiscussionResultTokeniser.h"

#include "database/DiscussionSerializer.h"
#include "database/tokens.h"
#include "general/debug.h"

namespace discussion {

using relationaldb::Serializer;
using relationaldb::ValueMap;

ValueMap rowValues(int n, char** values, char** names)
{
    ValueMap row;
    // A null pointer must not reach the map as text, hence both tests. The row id=5, summary=NULL,
    // id=6 leaves just id=6.
    for (int i = 0; i < n; ++i)
        if (values[i] && names[i]) row[names[i]] = values[i];
    return row;
}

Message CommentResultTokeniser::tokenise(int n, char** values, char** names)
{
    CommentSerializer::save(writer, rowValues(n, values, names));
    return Message();
}

Message DiscussionResultTokeniser::tokenise(int n, char** values, char** names)
{
    DiscussionSerializer::save(writer, rowValues(n, values, names)).reset();
    return Message();
}

Message DiscussionFilterTokeniser::tokenise(int n, char** values, char**)
{
    if (n != 2) vrn_assert_fn(String_Two_Columns_Expected.text, __FILE__, __LINE__);
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_FilteredDiscussion);
    // The count is tested again so that a short row is not read past its end should the assertion
    // return.
    if (n > 0 && values[0])
        writer->writeInteger(T_AbsNo,
                             Serializer::clampToInt(Serializer::leadingInteger(values[0])));
    if (n > 1 && values[1]) writer->writeString(T_DiscussionExternalId, values[1]);
    return Message();
}

void CreateDiscussionResultTokeniser::initTokeniser()
{
    if (state != 0) return;
    writer = GenericWriter::createTokenWriter(result);
    state = 1;
}

void CreateDiscussionResultTokeniser::closeTokeniser()
{
    // A close in state 2 does nothing, which keeps the writer open for the comment record still to
    // come.
    if (state != 3 && state != 5) return;
    writer.reset();
    state = 4;
}

Message CreateDiscussionResultTokeniser::tokenise(int n, char** values, char** names)
{
    // The normal path is 1, 2, 3: the first row becomes the discussion, the second the comment. A
    // row before initTokeniser, a third row, or one after a close or an error is refused.
    if (state != 1 && state != 2) return FacilityMessage<801>(String_Internal_Error.text, 2);
    const ValueMap row = rowValues(n, values, names);
    if (state == 1) {
        DiscussionSerializer::save(writer, row).reset();
        state = 2;
    } else {
        CommentSerializer::save(writer, row);
        state = 3;
    }
    return Message();
}

Message CreateDiscussionResultTokeniser::tokeniseError(const Message& error)
{
    // Set whatever the state was, so that closeTokeniser will release the writer after an error.
    state = 5;
    return ResultTokeniser::tokeniseError(error);
}

}  // namespace discussion
