/*
 * Escapes text for use in XML, and checks whether a text can stand as XML content by itself. The
 * check walks the bytes once with a single index and hands references and start tags to helpers.
 * Each helper returns the position just after what it read, or npos when the text breaks a rule,
 * and the walk goes on from there or gives up. A stack of open element names pairs end tags with
 * start tags. Nothing is kept between calls, and bytes are not checked for valid UTF-8.
 */
#include "general/notification_text.h"

#include <cctype>
#include <cstring>
#include <set>
#include <vector>

// Escape a text just once: a second call would escape the & of every entity that the first one put
// in.
std::string xml_escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// Bytes from 0x80 up count as letters, so names with UTF-8 characters pass without being decoded.
bool nameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool nameChar(unsigned char c) { return nameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Reads a name at text[at]; its end, or npos when none starts there.
size_t readName(const std::string& text, size_t at, std::string* name = nullptr)
{
    if (at >= text.size() || !nameStart(static_cast<unsigned char>(text[at])))
        return std::string::npos;
    size_t end = at + 1;
    while (end < text.size() && nameChar(static_cast<unsigned char>(text[end]))) ++end;
    if (name) *name = text.substr(at, end - at);
    return end;
}

// An entity reference at text[at] ('&'): one of the five predefined names
// or a character reference.  Its end (after ';'), or npos.
size_t readReference(const std::string& text, size_t at)
{
    const size_t semicolon = text.find(';', at);
    if (semicolon == std::string::npos) return std::string::npos;
    const std::string body = text.substr(at + 1, semicolon - at - 1);
    for (const char* known : {"amp", "lt", "gt", "quot", "apos"})
        if (body == known) return semicolon + 1;
    if (body.size() < 2 || body[0] != '#') return std::string::npos;
    // Only a small x marks hexadecimal. In "#X41" the X stays among the decimal digits and the
    // reference is refused.
    const bool hex = body[1] == 'x';
    const std::string digits = body.substr(hex ? 2 : 1);
    // With at most eight digits the largest value is FFFFFFFF, which fits in 32 bits, so stoul
    // cannot throw.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos)
        return std::string::npos;
    const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
    // Zero, most control characters, the surrogates D800 to DFFF, and FFFE and FFFF are not XML
    // characters, even when written as references.
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    return allowed ? semicolon + 1 : std::string::npos;
}

bool allowedByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

// strchr also finds the terminating zero of its list, so the last test is what stops the loop at a
// zero byte.
size_t skipBlanks(const std::string& text, size_t at)
{
    while (at < text.size() && std::strchr(" \t\r\n", text[at]) && text[at]) ++at;
    return at;
}

// A start tag at text[at] ('<' followed by a name): its end (after '>'), or
// npos; *empty tells "<name ... />".
size_t readStartTag(const std::string& text, size_t at, std::string& name, bool* empty)
{
    size_t i = readName(text, at + 1, &name);
    if (i == std::string::npos) return i;
    std::set<std::string> attributes;
    for (;;) {
        // i stays where the last item ended, so blanks == i shows that nothing separates the next
        // attribute from it, as in a="1"b="2".
        const size_t blanks = skipBlanks(text, i);
        if (blanks >= text.size()) return std::string::npos;
        if (text[blanks] == '>') {
            *empty = false;
            return blanks + 1;
        }
        if (text.compare(blanks, 2, "/>") == 0) {
            *empty = true;
            return blanks + 2;
        }
        std::string attribute;
        if (blanks == i) return std::string::npos;  // attributes are set apart by blanks
        i = readName(text, blanks, &attribute);
        // insert reports a name that is already in the set: an attribute may appear only once in a
        // tag.
        if (i == std::string::npos || !attributes.insert(attribute).second)
            return std::string::npos;
        i = skipBlanks(text, i);
        if (i >= text.size() || text[i] != '=') return std::string::npos;
        i = skipBlanks(text, i + 1);
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::string::npos;
        const char quote = text[i++];
        while (i < text.size() && text[i] != quote) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '<' || !allowedByte(c)) return std::string::npos;
            if (c == '&') {
                i = readReference(text, i);
                if (i == std::string::npos) return i;
            } else {
                ++i;
            }
        }
        if (i >= text.size()) return std::string::npos;
        ++i;
    }
}

}  // namespace

bool xml_content_well_formed(const std::string& text)
{
    std::vector<std::string> open;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!allowedByte(c)) return false;
        if (c == '&') {
            i = readReference(text, i);
            if (i == std::string::npos) return false;
        } else if (c == ']' && text.compare(i, 3, "]]>") == 0) {
            // Refused in character data only; inside an attribute value readStartTag lets it pass.
            return false;
        } else if (c != '<') {
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == '/') {
            std::string name;
            size_t end = readName(text, i + 2, &name);
            // An end tag must name the innermost open element: with a and then b open, closing a
            // fails because b is on top of the stack.
            if (end == std::string::npos || open.empty() || open.back() != name) return false;
            end = skipBlanks(text, end);
            if (end >= text.size() || text[end] != '>') return false;
            open.pop_back();
            i = end + 1;
        } else {
            // Comments, CDATA sections, processing instructions and
            // declarations all begin "<!" or "<?": no name follows.
            std::string name;
            bool empty = false;
            i = readStartTag(text, i, name, &empty);
            if (i == std::string::npos) return false;
            if (!empty) open.push_back(name);
        }
    }
    // An element that was never closed fails here; an empty text passes.
    return open.empty();
}
