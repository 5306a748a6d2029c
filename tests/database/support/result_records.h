/*
 * Breaks a result text into Records and builds request texts in the same notation. parseResult
 * goes through the text once with one index, counts and skips header lines, and collects each
 * group of the form <Name <field <value> > > as a Record. At the first shape it does not expect it
 * clears ok and returns, keeping the records completed before that point. In the other direction
 * irs builds a record and request puts the stream header before it, with escaped adding the
 * backslashes that parseResult takes out again.
 */
#ifndef KORVA_TESTS_DATABASE_RESULT_RECORDS_H
#define KORVA_TESTS_DATABASE_RESULT_RECORDS_H
// Reads the result text of a relational command as a client sees it: the
// streams in it and their records, each an ordered list of fields.  Kept
// independent of the server's own token reader.

#include <string>
#include <utility>
#include <vector>

namespace reltest {

struct Record {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
    std::string operator[](const std::string& field) const
    {
        for (const auto& f : fields)
            if (f.first == field) return f.second;
        // has() tells absence by this marker, so a field that holds an empty string still counts
        // as present. With repeated fields the first one is returned.
        return "<absent>";
    }
    bool has(const std::string& field) const { return (*this)[field] != "<absent>"; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& f : fields) out.push_back(f.first);
        return out;
    }
};

struct Parsed {
    int streams = 0;
    std::vector<Record> records;
    bool ok = true;
};

inline Parsed parseResult(const std::string& text)
{
    Parsed out;
    size_t i = 0;
    const size_t n = text.size();
    auto ws = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r'))
            ++i;
    };
    auto word = [&] {
        std::string w;
        while (i < n && text[i] != ' ' && text[i] != '\n' && text[i] != '<' && text[i] != '>')
            w += text[i++];
        return w;
    };
    while (i < n) {
        if (text.compare(i, 8, "TXTDATA ") == 0) {
            ++out.streams;
            const size_t eol = text.find('\n', i);
            i = eol == std::string::npos ? n : eol + 1;
            continue;
        }
        ws();
        if (i >= n) break;
        if (text[i] != '<') {
            out.ok = false;
            return out;
        }
        ++i;
        Record r;
        r.name = word();
        for (;;) {
            ws();
            if (i >= n) {
                out.ok = false;
                return out;
            }
            if (text[i] == '>') {
                ++i;
                break;
            }
            ++i;  // '<'
            std::string field = word();
            ws();
            if (i >= n || text[i] != '<') {
                out.ok = false;
                return out;
            }
            ++i;
            std::string value;
            while (i < n && text[i] != '>') {
                // A backslash is dropped and the character after it taken as data, so a\>b gives
                // a>b and does not end the value there. A backslash that is the last character of
                // the text is kept.
                if (text[i] == '\\' && i + 1 < n) ++i;
                value += text[i++];
            }
            ++i;
            ws();
            // The '>' that closed the value is followed by a second one closing the field. A value
            // that never closes leaves i beyond n, which this test also turns into a failure.
            if (i >= n || text[i] != '>') {
                out.ok = false;
                return out;
            }
            ++i;
            r.fields.emplace_back(field, value);
        }
        out.records.push_back(r);
    }
    return out;
}

// A value as the token stream escapes it.
inline std::string escaped(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '<' || c == '>' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A request text: the plain stream header, then the record.
inline std::string request(const std::string& record)
{
    return "TXTDATA Version:8, Build:93685 test\n" + record;
}

// version is escaped here but verifyOnly goes in as it is, so it must not contain angle brackets
// or backslashes.
inline std::string irs(const std::string& version, const std::string& verifyOnly)
{
    return request("<IRS <DataVersion <" + escaped(version) + "> > <VerifyOnly <" + verifyOnly +
                   "> > >");
}

}  // namespace reltest

#endif
