/*
 * Gives commands their default hooks and SQL quoting, and turns a token stream into a tree of
 * conditions. getStatement recognises the next token and calls itself, through getOneStatement and
 * getTwoStatements, for the operands, with the depth growing by one at each level. The finished
 * tree can be written back as tokens by toToken or turned into a WHERE clause by toSql. Input that
 * is no statement, or is nested too deeply, ends in a thrown FacilityMessage.
 */
#include "database/Command.h"

#include <cstdio>

#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/Statement.h"
#include "database/tokens.h"

namespace relationaldb {

Command::~Command() = default;

Message Command::authorise() const { return Message(); }

Message Command::preInvoke(bool& goOn) const
{
    goOn = true;
    return Message();
}

// Returns a complete SQL literal with its delimiters, so callers add no quotes of their own.
// O'Brien becomes 'O''Brien', and an empty value becomes ''.
std::string Command::safeSql(const std::string& value)
{
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    quoted += '\'';
    return quoted;
}

DynamicCommand::DynamicCommand(Statement* root) : statement(root) {}

DynamicCommand::DynamicCommand() = default;

DynamicCommand::DynamicCommand(std::unique_ptr<GenericReader>& reader)
    : statement(getStatement(reader))
{}

DynamicCommand::~DynamicCommand() = default;

void DynamicCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    if (statement) statement->toToken(writer);
}

// Without a statement, or with one whose SQL is empty, the result is empty rather than a bare
// WHERE, so the text can be appended as it is.
std::string DynamicCommand::toSql() const
{
    const std::string where = statement ? statement->toSql() : std::string();
    return where.empty() ? where : "WHERE " + where;
}

void DynamicCommand::writeRecord(const char* tag, std::unique_ptr<GenericWriter>& writer) const
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(tag);
    // The qualified call bypasses virtual dispatch, so a derived toToken can call writeRecord
    // without calling itself again.
    DynamicCommand::toToken(writer);
}

namespace {

// Being noreturn, it lets getStatement end with this call and no return value.
[[noreturn]] void notAStatement()
{
    throw FacilityMessage<801>(Error_UnrecognisedStatementToken.text, 4);
}

template <class Node>
Statement* binary(std::unique_ptr<GenericReader>& reader, const char* name, int depth)
{
    // Consumes the operator's token before the operands are read; the callers have only tested for
    // it with is.
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(name);
    Statement* left = nullptr;
    Statement* right = nullptr;
    DynamicCommand::getTwoStatements(left, right, reader, depth + 1);
    return new Node(left, right);
}

}  // namespace

Statement* DynamicCommand::getStatement(std::unique_ptr<GenericReader>& reader, int depth)
{
    // The check comes before any token is read and bounds the recursion, and so the stack that a
    // nested input can use. A depth equal to MAX_STATEMENT_DEPTH is still accepted; one more
    // throws.
    if (depth > MAX_STATEMENT_DEPTH) {
        char text[200];
        std::snprintf(text, sizeof text, String_Statement_Too_Deep__d.text, MAX_STATEMENT_DEPTH);
        throw FacilityMessage<801>(text, 4);
    }
    if (reader->is(T_And)) return binary<And>(reader, T_And, depth);
    if (reader->is(T_Or)) return binary<Or>(reader, T_Or, depth);
    if (reader->is(T_Like)) return binary<Like>(reader, T_Like, depth);
    if (reader->is(T_Equal)) return binary<Equal>(reader, T_Equal, depth);
    if (reader->is(T_NotEqual)) return binary<NotEqual>(reader, T_NotEqual, depth);
    if (reader->is(T_GreaterThanEqual))
        return binary<GreaterThanEqual>(reader, T_GreaterThanEqual, depth);
    if (reader->is(T_LessThanEqual)) return binary<LessThanEqual>(reader, T_LessThanEqual, depth);
    if (reader->is(T_GreaterThan)) return binary<GreaterThan>(reader, T_GreaterThan, depth);
    if (reader->is(T_LessThan)) return binary<LessThan>(reader, T_LessThan, depth);
    if (reader->is(T_Not)) {
        std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Not);
        Statement* operand = nullptr;
        getOneStatement(operand, reader, depth + 1);
        return new Not(operand);
    }
    if (reader->is(T_Expression)) {
        std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Expression);
        return new Expression(reader->readString());
    }
    if (reader->is(T_Field)) {
        std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Field);
        const std::string name = reader->readString();
        // A name that is not a column reference is refused with the same error as an unknown
        // token, before a Field is made.
        if (!Field::isColumnReference(name)) notAStatement();
        return new Field(name);
    }
    notAStatement();
}

void DynamicCommand::getTwoStatements(Statement*& left, Statement*& right,
                                      std::unique_ptr<GenericReader>& reader, int depth)
{
    // The left operand comes first in the stream, which matters for operators such as T_LessThan.
    // It is held in a unique_ptr because reading the right one may throw, and the left tree must
    // then be freed; left is set only once both have been read.
    std::unique_ptr<Statement> first(getStatement(reader, depth));
    right = getStatement(reader, depth);
    left = first.release();
}

void DynamicCommand::getOneStatement(Statement*& operand, std::unique_ptr<GenericReader>& reader,
                                     int depth)
{
    operand = getStatement(reader, depth);
}

}  // namespace relationaldb
