/*
 * Keeps each result as a shared body of entries, where success is one particular body rather than
 * a flag or a text. Default construction and copying share a body, the three-argument constructor
 * makes a new one, and store either replaces the success body or adds to the present one. A
 * separate process-wide map ties facility codes to names and is filled by static objects.
 */
#include "generic/Message.h"

#include <map>

#include "general/debug.h"
#include "general/strings.h"

namespace {

// Built on first use, because registering objects in other source files may run before this file's
// own statics exist.
std::map<int, std::string>& facilityNames()
{
    static std::map<int, std::string> names;
    return names;
}

// The facilities of the token stream; the relational store's own codes
// (443, 801) have no name.
FacilityCodeRegister tokenWriterFacility("TokenWriter", 1000);
FacilityCodeRegister tokenReaderFacility("TokenReader", 1001);
FacilityCodeRegister unspecifiedFacility("Not specified", 0);

}  // namespace

Message::Message(SuccessTag)
    : imp(new MessageImp{{{String_Operation_Completed_Successfully.text, 0, 0}}})
{}

// Made once and never destroyed: successes made or copied while the process
// winds down (static destructors, exit handlers) still find it.
const Message& Message::getSucceeded()
{
    static const Message* succeeded = new Message(SuccessTag{});
    return *succeeded;
}

Message::Message() : imp(getSucceeded().imp) {}

Message::Message(const std::string& text, int errorNum, int facility)
    : imp(new MessageImp{{{text, errorNum, facility}}})
{}

// Compares bodies, not texts: a Message given the success text through the public constructor is
// still a failure.
bool Message::isSuccessMessage() const { return imp.get() == getSucceeded().imp.get(); }
bool Message::success() const { return isSuccessMessage(); }
bool Message::failure() const { return !isSuccessMessage(); }

Message& Message::store(const std::string& text, int errorNum, int facility)
{
    // An entry pushed onto the success body would go unnoticed, since success is judged by the
    // body's identity.
    if (isSuccessMessage())
        imp.reset(new MessageImp{{{text, errorNum, facility}}});
    else
        imp->entries.push_back({text, errorNum, facility});
    return *this;
}

const MessageImp::Entry& Message::entry(int i) const
{
    const std::vector<MessageImp::Entry>& e = imp->entries;
    // With two entries, -1 and 5 both give the second; back() relies on the constructors leaving
    // at least one entry.
    if (i < 0 || static_cast<size_t>(i) >= e.size()) return e.back();
    return e[static_cast<size_t>(i)];
}

std::string Message::getText() const
{
    std::string text;
    for (const MessageImp::Entry& e : imp->entries) {
        text += e.text;
        text += '\n';
    }
    return text;
}

int Message::getEntryCount() const { return static_cast<int>(imp->entries.size()); }
std::string Message::getEntryText(int i) const { return entry(i).text; }
int Message::getEntryErrorNum(int i) const { return entry(i).errorNum; }
int Message::getEntryFacilityCode(int i) const { return entry(i).facility; }

Message::operator char*() const
{
    if (isSuccessMessage()) return nullptr;
    return Str_Save_Ex(nullptr, getText().c_str());
}

bool Message::RegisterFacilityCode(const std::string& name, int code)
{
    std::map<int, std::string>& names = facilityNames();
    // The first name given to a code stays; a second one is refused, even an equal one.
    if (names.count(code)) {
        vrn_assert_fn(name.c_str(), "Message", 183);
        return false;
    }
    names[code] = name;
    return true;
}

std::string Message::GetFacilityName(int code)
{
    const std::map<int, std::string>& names = facilityNames();
    auto it = names.find(code);
    return it == names.end() ? std::string(String_Unknown_Facility_Code.text) : it->second;
}
