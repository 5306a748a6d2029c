// Fuzzes the small parsers of outside text: numbers, version ids and the
// command line.  Byte 0 picks the parser, the rest is its text.
//   0 strtoint: must agree with a plain reference parse
//   1 strtoreal: no fault; a refused text gives 0, an accepted one a number
//   2 ProductVersionID: text kept exactly when valid, comparisons consistent
//   3 getOpt: the text split at NULs into an argument vector
//   4 vrn_strncpy: a prefix that fits, the whole text when it fits
//   5 Str_Escaped / Str_Unescaped: escaping then unescaping gives the text
//   6 strFileArgs: a command line split into arguments
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "general/ProductVersionID.h"
#include "general/getopt.h"
#include "general/maths.h"
#include "general/strings.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& input)
{
    std::fprintf(stderr, "%s: [%s]\n", what, input.c_str());
    std::abort();
}

bool white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// White space, one sign, one or more digits, white space; in range.
bool referenceInt(const std::string& text, int& value)
{
    value = 0;
    size_t i = 0;
    while (i < text.size() && white(text[i])) ++i;
    if (i == text.size()) return true;
    size_t start = i;
    if (text[i] == '+' || text[i] == '-') ++i;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
    size_t end = i;
    while (i < text.size() && white(text[i])) ++i;
    if (i != text.size()) return false;
    errno = 0;
    long long v = std::strtoll(text.substr(start, end - start).c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

void checkInt(const std::string& text)
{
    int got = 0;
    int expected = 0;
    const bool ok = strtoint(text.c_str(), &got);
    if (ok != referenceInt(text, expected)) broken("strtoint accepts differently", text);
    if (ok && got != expected) broken("strtoint gives another value", text);
}

// Tolerated by design: a sign or point alone, an empty exponent and white
// space after the "e" (the exponent is checked as an integer text).
void checkReal(const std::string& text)
{
    double got = 1.0;
    const bool ok = strtoreal(text.c_str(), &got);
    if (!ok && got != 0.0) broken("refused real is not 0", text);
    if (ok && std::isnan(got)) broken("accepted real is not a number", text);
}

void checkVersion(const std::string& text)
{
    ProductVersionID id(text);
    if (id.isValid() != ProductVersionID::validString(text)) broken("validString disagrees", text);
    if (id.isValid() && id.getString() != text) broken("valid id does not keep its text", text);
    if (!id.isValid() && !id.getString().empty()) broken("invalid id took a text", text);
    // Parsed again from its parts it compares equal; a smaller patch compares lower.
    ProductVersionID parts(id.getMajor(), id.getMinor(), id.getRelease(), id.getPatch());
    if (!(parts == id) || parts != id || parts < id || parts > id || !(parts <= id) ||
        !(parts >= id)) {
        broken("comparisons are inconsistent", text);
    }
    if (id.getPatch() != INT_MIN) {
        ProductVersionID lower(id.getMajor(), id.getMinor(), id.getRelease(), id.getPatch() - 1);
        if (!(lower < id) || lower >= id || !(id > lower)) broken("order is inconsistent", text);
    }
    // Setting an invalid text later keeps the old one.
    if (id.isValid()) {
        ProductVersionID again(text);
        again.setString("x");
        if (again.getString() != text) broken("invalid setString dropped the text", text);
    }
}

const getOptTable table[] = {{'p', "port", 1},     {'d', "data", 1},   {'v', "verbose", 0},
                             {1000, "logfile", 1}, {1001, "xname", 0}, {0, nullptr, 0}};

// Options that end the process (usage) are left out: "-h" and any prefix of
// "-help".  The table's long names share no first letter, so no option can
// be ambiguous.
bool endsProcess(const char* arg)
{
    if ((arg[0] != '-' && arg[0] != '/') || arg[1] == '\0') return false;
    const char* text = arg + 1;
    if (text[1] == '\0') return text[0] == 'h';
    return cistrmatch(text, "help", 0);
}

void checkOptions(const std::string& text)
{
    std::vector<std::string> words(1, "prog");
    size_t at = 0;
    for (;;) {
        size_t nul = text.find('\0', at);
        words.push_back(text.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) break;
        at = nul + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        if (endsProcess(w.c_str())) return;
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    getOptRestart();
    for (int n = 0; n <= argc + 1; ++n) {
        char* value = nullptr;
        int code = getOpt(argc, argv.data(), "KORVAFZ", table, &value, 1);
        if (code == -1) break;
        if (value && std::strlen(value) > text.size())
            broken("option value longer than input", text);
        if (n == argc + 1) broken("getOpt does not come to an end", text);
    }
    for (const char* name : {"KORVAFZPORT", "KORVAFZDATA", "KORVAFZLOGFILE"}) {
        Str_Delete_Ex(nullptr, getEnvLiteral(name, 1));
    }
    endOpts();
}

// First byte: the destination size.
void checkBoundedCopy(const std::string& input)
{
    if (input.empty()) return;
    const int size = static_cast<unsigned char>(input[0]);
    const std::string src = input.substr(1);
    std::unique_ptr<char[]> dst(new char[size > 0 ? size : 1]);
    vrn_strncpy(dst.get(), src.c_str(), size);
    if (size < 1) return;
    const std::string got = dst.get();
    if (got.size() >= static_cast<size_t>(size)) broken("copy does not fit", input);
    if (src.compare(0, got.size(), got) != 0) broken("copy is not a prefix", input);
    if (src.size() < static_cast<size_t>(size) - 1 && got != src)
        broken("fitting text was cut", input);
}

// First byte: how many of the next bytes are the specials (the first of
// them is the escape character).
void checkEscaping(const std::string& input)
{
    if (input.size() < 2) return;
    const size_t n = 1 + static_cast<unsigned char>(input[0]) % 4;
    if (input.size() < 1 + n) return;
    const std::string specials = input.substr(1, n);
    const std::string text = input.substr(1 + n);
    if (Str_Unescaped(Str_Escaped(text, specials), specials[0]) != text) {
        broken("unescaping does not undo escaping", input);
    }
}

void checkCommandLine(const std::string& input)
{
    std::string line = input;
    std::vector<char*> argv(line.size() + 2, nullptr);
    char* first = nullptr;
    const int count = strFileArgs(&line[0], &first, argv.data());
    if (count < 0 || static_cast<size_t>(count) > line.size() || argv[count] != nullptr) {
        broken("argument vector is not ended", input);
    }
    for (int i = 0; i < count; ++i) Str_Delete_Ex(nullptr, argv[i]);
    Str_Delete_Ex(nullptr, first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0: checkInt(std::string(text.c_str())); break;
    case 1: checkReal(std::string(text.c_str())); break;
    case 2: checkVersion(text); break;
    case 3: checkOptions(text); break;
    case 4: checkBoundedCopy(std::string(text.c_str())); break;
    case 5: checkEscaping(text); break;
    case 6: checkCommandLine(std::string(text.c_str())); break;
    }
    return 0;
}
