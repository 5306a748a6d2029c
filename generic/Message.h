#ifndef KORVA_GENERIC_MESSAGE_H
#define KORVA_GENERIC_MESSAGE_H
// Result values: a success, or a list of explained errors
// {text, error number, facility code}.  Copies share one body; a Message is
// also thrown by value, usually as a FacilityMessage<N>.

#include <string>
#include <vector>

#include "general/catalogue.h"
#include "general/counted_ptr.h"

KORVA_CATALOGUE(String_Operation_Completed_Successfully, 1700, "Operation completed successfully");
KORVA_CATALOGUE(String_Unknown_Facility_Code, 1701, "Unknown facility code");

class IMessage {
public:
    virtual std::string getText() const = 0;
    virtual int getEntryCount() const = 0;
    virtual std::string getEntryText(int i) const = 0;
    virtual int getEntryErrorNum(int i) const = 0;
    virtual bool failure() const = 0;
    virtual bool success() const = 0;

protected:
    ~IMessage() = default;  // never deleted through the interface
};

class MessageImp {
public:
    struct Entry {
        std::string text;
        int errorNum;
        int facility;
    };
    std::vector<Entry> entries;  // in insertion order
};

class Message : public IMessage {
public:
    Message();  // success: shares the one success body
    Message(const std::string& text, int errorNum, int facility);
    Message(const Message& other) = default;             // shares the body
    Message& operator=(const Message& other) = default;  // shares the body
    ~Message() = default;

    std::string getText() const override;  // every entry text followed by "\n"
    int getEntryCount() const override;
    // An index below 0 or at/above the count gives the last entry's field.
    std::string getEntryText(int i) const override;
    int getEntryErrorNum(int i) const override;
    int getEntryFacilityCode(int i) const;
    bool failure() const override;
    bool success() const override;
    bool isSuccessMessage() const;

    explicit operator bool() const { return success(); }
    bool operator!() const { return failure(); }

    // Null for a success; else a pooled copy of getText() that the caller
    // releases to the pool (Str_Delete_Ex).
    explicit operator char*() const;

    // Adds an entry.  A success first becomes a failure of its own (other
    // successes stay successes); a failure's entry is seen by every copy.
    Message& store(const std::string& text, int errorNum, int facility);

    static const Message& getSucceeded();
    static bool RegisterFacilityCode(const std::string& name, int code);
    static std::string GetFacilityName(int code);

private:
    struct SuccessTag {};
    explicit Message(SuccessTag);  // makes the one success body
    const MessageImp::Entry& entry(int i) const;

    arg::counted_ptr<MessageImp> imp;
};

template <int N>
class FacilityMessage : public Message {
public:
    FacilityMessage(const std::string& text, int errorNum) : Message(text, errorNum, N) {}
};

// Static objects of this class register a facility's name before main runs.
class FacilityCodeRegister {
public:
    FacilityCodeRegister(const std::string& name, int code)
    {
        Message::RegisterFacilityCode(name, code);
    }
};

#endif
