#ifndef KORVA_DATABASE_DISCUSSIONRESULTTOKENISER_H
#define KORVA_DATABASE_DISCUSSIONRESULTTOKENISER_H
// Result tokenisers of the discussion commands: one record per row.

#include "database/ResultTokeniser.h"
#include "general/catalogue.h"

namespace discussion {

KORVA_CATALOGUE(String_Two_Columns_Expected, 5040,
                "There should only be two columns in the result set");

// The row's non-NULL columns by name; a later column of the same name wins.
relationaldb::ValueMap rowValues(int n, char** values, char** names);

class CommentResultTokeniser : public relationaldb::ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int n, char** values, char** names) override;  // one "Comment"
};

class DiscussionResultTokeniser : public relationaldb::ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int n, char** values, char** names) override;  // one "Discussion"
};

// "FilteredDiscussion" records from the first two columns by position; a
// missing or NULL column leaves its field out.
class DiscussionFilterTokeniser : public relationaldb::ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int n, char** values, char** names) override;
};

}  // namespace discussion

#endif
