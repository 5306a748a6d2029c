#ifndef KORVA_DATABASE_DISCUSSIONRESULTTOKENISER_H
#define KORVA_DATABASE_DISCUSSIONRESULTTOKENISER_H
// Result tokenisers of the discussion commands: one record per row.

#include "database/ResultTokeniser.h"
#include "general/catalogue.h"

namespace discussion {

KORVA_CATALOGUE(String_Two_Columns_Expected, 5040,
                "There should only be two columns in the result set");
KORVA_CATALOGUE(String_Internal_Error, 5041, "An internal error has occurred");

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

// The result of "CreateDiscussion": one stream over two statements, the
// discussion record and then the comment record.  States: 0 new, 1 open,
// 2 discussion written, 3 comment written, 4 closed, 5 error asked for.
class CreateDiscussionResultTokeniser : public relationaldb::ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    void initTokeniser() override;   // only in state 0
    void closeTokeniser() override;  // only in states 3 and 5
    Message tokenise(int n, char** values, char** names) override;
    Message tokeniseError(const Message& error) override;
    int getState() const { return state; }

private:
    int state = 0;
};

}  // namespace discussion

#endif
