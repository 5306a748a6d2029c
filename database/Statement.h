#ifndef KORVA_DATABASE_STATEMENT_H
#define KORVA_DATABASE_STATEMENT_H
// The condition tree of a dynamic command: comparisons of columns with
// values joined by AND, OR and NOT.  Each node writes itself as SQL (the
// text after "WHERE ") and as tokens.  Values reach the SQL only as quoted
// literals (Command::safeSql); column names only after the Field test.

#include <memory>
#include <string>

class GenericWriter;

namespace relationaldb {

class Statement {
public:
    explicit Statement(int value);
    Statement(const std::string& sql, const std::string& token);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    virtual std::string toSql() const;  // the SQL text unchanged
    virtual void toToken(std::unique_ptr<GenericWriter>& writer) const = 0;

    const std::string& getSqlText() const { return sql; }
    const std::string& getTokenText() const { return token; }

protected:
    std::string sql;
    std::string token;
};

class UnaryStatement : public Statement {
public:
    UnaryStatement(const std::string& sql, const std::string& token, Statement* operand);
    ~UnaryStatement() override;
    std::string toSql() const override;  // " SQL(operand) "
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    const Statement* getOperand() const { return operand.get(); }

private:
    std::unique_ptr<Statement> operand;
};

class Not : public UnaryStatement {
public:
    explicit Not(Statement* operand);
};

class BinaryStatement : public Statement {
public:
    BinaryStatement(const std::string& sql, const std::string& token, Statement* left,
                    Statement* right);
    ~BinaryStatement() override;         // the right operand first
    std::string toSql() const override;  // " (left SQL right) "
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    const Statement* getLeft() const { return left.get(); }
    const Statement* getRight() const { return right.get(); }

private:
    std::unique_ptr<Statement> left;
    std::unique_ptr<Statement> right;
};

#define KORVA_BINARY_STATEMENT(Name)             \
    class Name : public BinaryStatement {        \
    public:                                      \
        Name(Statement* left, Statement* right); \
    }

KORVA_BINARY_STATEMENT(And);
KORVA_BINARY_STATEMENT(Or);
KORVA_BINARY_STATEMENT(Like);
KORVA_BINARY_STATEMENT(Equal);
KORVA_BINARY_STATEMENT(NotEqual);
KORVA_BINARY_STATEMENT(GreaterThanEqual);
KORVA_BINARY_STATEMENT(LessThanEqual);
KORVA_BINARY_STATEMENT(GreaterThan);
KORVA_BINARY_STATEMENT(LessThan);

#undef KORVA_BINARY_STATEMENT

// A literal value, always written as a quoted SQL string literal.
class Expression : public Statement {
public:
    explicit Expression(const std::string& value);
    explicit Expression(int value);
    std::string toSql() const override;
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
};

// A column reference, written into the SQL unquoted.
class Field : public Statement {
public:
    explicit Field(const std::string& name);
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    // One identifier, or two joined by one dot; an identifier is an ASCII
    // letter or underscore followed by ASCII letters, digits, underscores.
    static bool isColumnReference(const std::string& name);
};

}  // namespace relationaldb

#endif
