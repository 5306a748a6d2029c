// The server settings store and the client options of a session.
#include "server/korvad_options.h"

#include <string_view>

#include "database/dbbasics.h"
#include "server/korvad.h"

namespace KorvadProtocol {

// Looks up, changes and removes named texts in two separate maps: the process-wide settings, where
// a changed text also leads to a save of the file, and the clientOptions of one Process, which
// stay in memory. A failed lookup empties the caller's value in both, so no stale text survives.
bool getOptionValue(const char* name, std::string& value)
{
    if (!name) {
        value.clear();
        return false;
    }
    auto found = settings.find(name);
    if (found == settings.end()) {
        value.clear();
        return false;
    }
    value = found->second;
    return true;
}

bool getOptionValue(const std::string& name, std::string& value)
{
    return getOptionValue(name.c_str(), value);
}

const char* setOptionValue(const char* name, const std::string& value)
{
    if (!name) return String_No_Such_Option.text;
    // A new name gets an empty entry here first, so a non-empty value then differs from it and
    // goes on to the save.
    std::string& stored = settings[name];
    if (stored == value) return nullptr;
    stored = value;
    return db_saveSettings();
}

const char* deleteOptionValue(const char* name)
{
    if (!name) return String_No_Such_Option.text;
    auto found = settings.find(name);
    if (found == settings.end()) return String_No_Such_Option.text;
    settings.erase(found);
    return db_saveSettings();
}

// ---- client options of a session ----------------------------------------

const char* Process::getOptionValue(const char* name, std::string& value) const
{
    // A null name is turned into end(), so it takes the same path as an absent one.
    auto found = name ? clientOptions.find(name) : clientOptions.end();
    if (found == clientOptions.end()) {
        value.clear();
        return String_No_Such_Option.text;
    }
    value = found->second;
    return nullptr;
}

void Process::setOptionValue(const char* name, const char* value)
{
    // A null value is ignored, not treated as a removal: an option set earlier keeps its text.
    if (!name || !value) return;
    const std::string_view key(name);
    const std::string_view text(value);
    auto found = clientOptions.find(key);
    if (found == clientOptions.end())
        clientOptions.emplace(key, text);
    else if (found->second != text)  // a client sets the same value again and again
        found->second.assign(text.data(), text.size());
}

const char* Process::deleteOptionValue(const char* name)
{
    auto found = name ? clientOptions.find(name) : clientOptions.end();
    if (found == clientOptions.end()) return String_No_Such_Option.text;
    clientOptions.erase(found);
    return nullptr;
}

}  // namespace KorvadProtocol
