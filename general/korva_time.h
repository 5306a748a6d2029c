#ifndef KORVA_GENERAL_KORVA_TIME_H
#define KORVA_GENERAL_KORVA_TIME_H
// The server clock and the date value type.
//
// Every time the server measures (time-outs, lock ages, activity, log
// prefixes, item versions) comes from ServerTime::timestamp, which never runs
// backwards even when the system clock is set back.  Times are 64-bit time_t
// throughout; narrow only where a wire field or file format is 32 bits.

#include <ctime>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_Not_Defined, 1910, "(not defined)");
KORVA_CATALOGUE(String_Date_Format, 1911, "%02d %3s %04d");
KORVA_CATALOGUE(String_January, 1912, "January");
KORVA_CATALOGUE(String_February, 1913, "February");
KORVA_CATALOGUE(String_March, 1914, "March");
KORVA_CATALOGUE(String_April, 1915, "April");
KORVA_CATALOGUE(String_May, 1916, "May");
KORVA_CATALOGUE(String_June, 1917, "June");
KORVA_CATALOGUE(String_July, 1918, "July");
KORVA_CATALOGUE(String_August, 1919, "August");
KORVA_CATALOGUE(String_September, 1920, "September");
KORVA_CATALOGUE(String_October, 1921, "October");
KORVA_CATALOGUE(String_November, 1922, "November");
KORVA_CATALOGUE(String_December, 1923, "December");

// date flags
enum {
    DATE_UNDEFINED = 1,    // the value means nothing
    DATE_HAS_TIME = 2,     // the date has a time of day (else a calendar day)
    DATE_BEFORE_1970 = 4,  // the value holds the date moved 66 years later
    DATE_AFTER_2036 = 8    // the value holds the date moved 66 years earlier
};

// A plain value, copied freely.
struct date {
    time_t value;    // seconds since 1970, UTC
    unsigned flags;  // DATE_* bits
    date() : value(0), flags(0) {}
};

// Room that datetostr and timestamp_str need in the caller's buffer.
enum { DATE_TEXT_SIZE = 1000 };

class ServerTime {
public:
    typedef time_t (*TimeSource)();

    // The server clock in seconds (the argument is ignored).
    static time_t timestamp(bool sync = false);
    // Does nothing in the server.
    static void updateSync(int, int);

    // Test seam: the system time the clock reads (null: time()).  Setting a
    // source also starts the clock afresh (offset, last value and last
    // catch-up back to 0).
    static void setTimeSource(TimeSource source);
};

// ServerTime::timestamp().
time_t timestamp();

// Sets *d to the server clock as a calendar day (flags 0); null is ignored.
void date_today(date* d, bool ignored = false);

// Writes the text of a date into buffer (DATE_TEXT_SIZE bytes): "" for a null
// date, "(not defined)" for an undefined one, "%x %X" for one with a time of
// day, else "05 March 2026" (day, whole month name, year).
void datetostr(char* buffer, const date* d);

// Local time of t with strftime "%x %X" into buffer (DATE_TEXT_SIZE bytes);
// returns the length.
int timestamp_str(char* buffer, time_t t);

#endif
