#ifndef KORVA_SERVER_KORVAD_OPTIONS_H
#define KORVA_SERVER_KORVAD_OPTIONS_H
// The server settings store: one process-wide map of named texts
// (KorvadProtocol::settings, filled from the settings file when the data
// directory is opened) that every reader and writer goes through here.  A
// change rewrites the whole settings file; setting a value to what it
// already is writes nothing.
//
// The client options of a session (Process::getOptionValue and friends,
// declared in korvad.h) are defined here too: they live only as long as the
// session and are never written anywhere.

#include <string>

#include "general/catalogue.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_No_Such_Option, 4400, "No such option");

// True and the value when the setting exists; false and value emptied.
bool getOptionValue(const char* name, std::string& value);
bool getOptionValue(const std::string& name, std::string& value);

// Inserts or replaces the setting.  Only a changed value rewrites the
// settings file; the result is that rewrite's failure text, or null (also
// when nothing changed).  A failed rewrite keeps the change in memory.
const char* setOptionValue(const char* name, const std::string& value);

// "No such option" when absent; else removes it, rewrites the file and
// returns the rewrite's result.
const char* deleteOptionValue(const char* name);

}  // namespace KorvadProtocol

#endif
