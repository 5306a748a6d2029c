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
    if (n > 0 && values[0])
        writer->writeInteger(T_AbsNo,
                             Serializer::clampToInt(Serializer::leadingInteger(values[0])));
    if (n > 1 && values[1]) writer->writeString(T_DiscussionExternalId, values[1]);
    return Message();
}

}  // namespace discussion
