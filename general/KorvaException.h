#ifndef KORVA_GENERAL_KORVAEXCEPTION_H
#define KORVA_GENERAL_KORVAEXCEPTION_H
// The exception family of the class-based code: a message template with
// %NAME placeholders filled from named arguments, an optional errno, the
// source position of the throw and an optional inner (causing) exception.
//
// what(true) is the brief text (template and error text, for peers and
// users); what(false) the full text with class name, source position and
// version, meant for the log only.

#include <exception>
#include <map>
#include <sstream>
#include <string>

#include "general/counted_ptr.h"

class KorvaException : public std::exception {
public:
    // The value text of one argument.
    class ArgVal : public std::string {
    public:
        ArgVal(const std::string& s) : std::string(s) {}
        ArgVal(const char* s) : std::string(s ? s : "") {}
        ArgVal(int i) : std::string(std::to_string(i)) {}
        virtual ~ArgVal() {}
    };

    // Message id and template (both pointers kept as given, normally a
    // catalogue entry's name and text) and the named arguments.  A repeated
    // name keeps the last value.
    class ArgsDef {
    public:
        ArgsDef(const char* id, const char* tmpl);
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1);
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1, const char* n2,
                const ArgVal& v2);
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1, const char* n2,
                const ArgVal& v2, const char* n3, const ArgVal& v3);
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1, const char* n2,
                const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4,
                const ArgVal& v4);
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1, const char* n2,
                const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4,
                const ArgVal& v4, const char* n5, const ArgVal& v5);
        // Five pairs, then pairs of plain texts (name, value) up to a null name.
        ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1, const char* n2,
                const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4,
                const ArgVal& v4, const char* n5, const ArgVal& v5, const char* n6, const char* v6,
                ...);
        virtual ~ArgsDef();

        std::map<std::string, std::string> arguments;
        const char* messageId;
        const char* messageTemplate;

    private:
        void add(const char* name, const std::string& value);
    };

    KorvaException();
    explicit KorvaException(const char* text);
    // inner, when given, is cloned: the caller's object may go away.
    KorvaException(const char* file, int line, const ArgsDef& def,
                   const KorvaException* inner = nullptr);
    // Shares the other's inner exception; the caches start empty.
    KorvaException(const KorvaException& other);
    // Exceptions are copied, never assigned: this leaves the target unchanged.
    KorvaException& operator=(const KorvaException& other);
    virtual ~KorvaException();

    const char* what() const noexcept override;  // what(true)
    virtual KorvaException* clone() const;       // caller owns the copy
    virtual void what(std::string& out, bool brief) const;
    // Cached text of that form; valid until the exception is destroyed.
    virtual const char* what(bool brief) const;
    virtual std::string getProperty(std::string name) const;
    virtual void appendFormattedMessage(std::stringstream& s, bool brief,
                                        const char* separator) const;
    virtual void appendSuffixInfo(std::stringstream& s, bool brief, const char* separator) const;

    const KorvaException* getInnerException() const;
    const KorvaException* getBaseException() const;
    std::string whatAmI() const;     // class name of the dynamic type
    void log(unsigned level) const;  // full text, when the logger's level allows
    void dump() const;               // template and properties to stderr

    const char* getMessageId() const { return messageId; }
    // The message template before its arguments are filled in ("" for none).
    const char* getMessageTemplate() const { return messageTemplate ? messageTemplate : ""; }
    int getErrorCode() const { return errorCode; }
    const std::string& getFile() const { return file; }
    int getLine() const { return line; }
    const std::map<std::string, std::string>& getProperties() const { return properties; }

    // malloc'd copy (free it with free); null for null or when out of memory.
    static char* SafeStrdup(const char* s);

protected:
    void setErrorCode(int code) { errorCode = code; }

    arg::counted_ptr<KorvaException> inner;
    std::map<std::string, std::string> properties;
    const char* messageId;
    int errorCode;
    std::string file;
    int line;
    char* messageTemplate;
    mutable char* fullText;
    mutable char* briefText;
};

class DomainException : public KorvaException {
public:
    DomainException(const char* file, int line, const ArgsDef& def,
                    const KorvaException* inner = nullptr)
        : KorvaException(file, line, def, inner)
    {}
    DomainException(const DomainException& other) = default;
    virtual ~DomainException() {}
    KorvaException* clone() const override { return new DomainException(*this); }
};

// Thrown by the TLS transport and configuration.
class SecureCommsException : public DomainException {
public:
    SecureCommsException(const char* file, int line, const ArgsDef& def,
                         const KorvaException* inner = nullptr)
        : DomainException(file, line, def, inner)
    {}
    SecureCommsException(const SecureCommsException& other) = default;
    virtual ~SecureCommsException() {}
    KorvaException* clone() const override { return new SecureCommsException(*this); }
};

// The security kit refused the PKCS#11 token password.  Its clone is a plain
// KorvaException.
class BadPkcs11TokenPasswordException : public KorvaException {
public:
    BadPkcs11TokenPasswordException() {}
    virtual ~BadPkcs11TokenPasswordException() {}
};

#endif
