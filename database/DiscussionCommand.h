#ifndef KORVA_DATABASE_DISCUSSIONCOMMAND_H
#define KORVA_DATABASE_DISCUSSIONCOMMAND_H
// The read-only discussion queries: "Discussion" lists discussions with
// their object, "Comment" lists comments with their discussion's external
// id and module index.  The client's statement tree is the WHERE clause of
// one fixed SELECT, run outside any transaction.

#include <string>

#include "database/Command.h"
#include "database/DiscussionResultTokeniser.h"
#include "database/Query.h"

namespace discussion {

// The failure every discussion command answers executeSproc with.
Message sprocsNotSupported();

// A query of one fixed SELECT head and the statement's WHERE clause, its
// rows written by Tokeniser.
template <class Tokeniser>
class SelectCommand : public relationaldb::DynamicCommand {
public:
    using DynamicCommand::DynamicCommand;
    void toToken(std::unique_ptr<GenericWriter>& writer) const override
    {
        writeRecord(tag(), writer);
    }
    Message executeSql(relationaldb::Query* query) const override
    {
        return query->executeSql(toSql());
    }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override
    {
        return sprocsNotSupported();
    }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override
    {
        return new Tokeniser(result);
    }
    // The whole SELECT.
    std::string toSql() const override { return head() + " " + DynamicCommand::toSql() + ";"; }
    bool readsOnly() const override { return true; }

protected:
    virtual const char* tag() const = 0;
    virtual std::string head() const = 0;
};

// A write: no stored-procedure form, its result written by Tokeniser.
template <class Tokeniser>
class WriteCommand : public relationaldb::Command {
public:
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override
    {
        return sprocsNotSupported();
    }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override
    {
        return new Tokeniser(result);
    }
};

class DiscussionCommand : public SelectCommand<DiscussionResultTokeniser> {
public:
    using SelectCommand::SelectCommand;

protected:
    const char* tag() const override;
    std::string head() const override;
};

class CommentCommand : public SelectCommand<CommentResultTokeniser> {
public:
    using SelectCommand::SelectCommand;

protected:
    const char* tag() const override;
    std::string head() const override;
};

}  // namespace discussion

#endif
