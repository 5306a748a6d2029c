/*
 * Builds a tree of SQL conditions and renders it in two forms, SQL text through toSql and nested
 * token records through toToken. Inner nodes own their operands and recurse into them, while the
 * leaves hold a column name or a literal value. A literal is quoted only when it is rendered, and
 * a column name goes out as it stands. The Field constructor does not test its name, so
 * isColumnReference has to be asked before a Field is built from outside input.
 */
#include "database/Statement.h"

#include "database/Command.h"
#include "database/GenericWriter.h"
#include "database/tokens.h"

namespace relationaldb {

// token copies the sql member, which works because sql is declared first and so is already set: 7
// gives "7" in both.
Statement::Statement(int value) : sql(std::to_string(value)), token(sql) {}

Statement::Statement(const std::string& sqlText, const std::string& tokenText)
    : sql(sqlText), token(tokenText)
{}

Statement::~Statement() = default;

std::string Statement::toSql() const { return sql; }

UnaryStatement::UnaryStatement(const std::string& sqlText, const std::string& tokenText,
                               Statement* op)
    : Statement(sqlText, tokenText), operand(op)
{}

UnaryStatement::~UnaryStatement() = default;

std::string UnaryStatement::toSql() const
{
    // A null operand leaves empty parentheses, as in " NOT() ".
    return " " + sql + "(" + (operand ? operand->toSql() : std::string()) + ") ";
}

void UnaryStatement::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    // The returned object must stay alive until the operand has written itself, so that its
    // destructor runs after the nested tokens.
    std::unique_ptr<GenericWriter::Helper> record = writer->write(token.c_str());
    if (operand) operand->toToken(writer);
}

Not::Not(Statement* op) : UnaryStatement("NOT", T_Not, op) {}

BinaryStatement::BinaryStatement(const std::string& sqlText, const std::string& tokenText,
                                 Statement* l, Statement* r)
    : Statement(sqlText, tokenText), left(l), right(r)
{}

BinaryStatement::~BinaryStatement() { right.reset(); }

std::string BinaryStatement::toSql() const
{
    // The parentheses keep the grouping of the tree whatever the operator precedence: an Or of a
    // and b under an And with c gives " ( (a OR b)  AND c) ".
    return " (" + (left ? left->toSql() : std::string()) + " " + sql + " " +
           (right ? right->toSql() : std::string()) + ") ";
}

void BinaryStatement::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    std::unique_ptr<GenericWriter::Helper> record = writer->write(token.c_str());
    if (left) left->toToken(writer);
    if (right) right->toToken(writer);
}

#define KORVA_BINARY_STATEMENT(Name, sqlText, tokenText) \
    Name::Name(Statement* l, Statement* r) : BinaryStatement(sqlText, tokenText, l, r) {}

KORVA_BINARY_STATEMENT(And, "AND", T_And)
KORVA_BINARY_STATEMENT(Or, "OR", T_Or)
KORVA_BINARY_STATEMENT(Like, "LIKE", T_Like)
KORVA_BINARY_STATEMENT(Equal, "=", T_Equal)
KORVA_BINARY_STATEMENT(NotEqual, "<>", T_NotEqual)
KORVA_BINARY_STATEMENT(GreaterThanEqual, ">=", T_GreaterThanEqual)
KORVA_BINARY_STATEMENT(LessThanEqual, "<=", T_LessThanEqual)
KORVA_BINARY_STATEMENT(GreaterThan, ">", T_GreaterThan)
KORVA_BINARY_STATEMENT(LessThan, "<", T_LessThan)

#undef KORVA_BINARY_STATEMENT

Expression::Expression(const std::string& value) : Statement(value, value) {}

Expression::Expression(int value) : Statement(value) {}

// The sql member keeps the raw value, so getSqlText() returns it unquoted.
std::string Expression::toSql() const { return Command::safeSql(sql); }

void Expression::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    writer->writeString(T_Expression, token);
}

Field::Field(const std::string& name) : Statement(name, name) {}

void Field::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    writer->writeString(T_Field, token);
}

namespace {

bool identifierStart(char c)
{
    // Spelled-out ranges keep the test independent of the locale and refuse bytes outside ASCII.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool identifierPart(char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

bool isIdentifier(const std::string& text)
{
    if (text.empty() || !identifierStart(text[0])) return false;
    for (char c : text)
        if (!identifierPart(c)) return false;
    return true;
}

}  // namespace

bool Field::isColumnReference(const std::string& name)
{
    const std::string::size_type dot = name.find('.');
    if (dot == std::string::npos) return isIdentifier(name);
    // The cut is at the first dot, so "a.b.c" fails on "b.c", and "a." or ".a" fails on its empty
    // half.
    return isIdentifier(name.substr(0, dot)) && isIdentifier(name.substr(dot + 1));
}

}  // namespace relationaldb
