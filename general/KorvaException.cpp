/*
 * Builds, copies and prints exceptions whose message is a template filled from named arguments
 * when the text is first asked for. An ArgsDef gathers the name and value pairs at the throw; the
 * exception copies them with the template and clones the causing exception. what(bool) renders
 * through what(string, bool), which joins the filled template, the suffix and the inner
 * exception's text, and keeps the result in one of two caches. The caches freeze the text, so an
 * error code has to be set before the first call.
 */
#include "general/KorvaException.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <typeinfo>

#include "general/debug.h"
#include "general/runtime_info.h"

namespace {

// A heap copy that must exist: out of memory is an allocation failure.
char* mustDup(const char* s)
{
    // Null passes through, since an exception may have no template; a failed allocation is what
    // throws.
    if (!s) return nullptr;
    char* p = KorvaException::SafeStrdup(s);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

// ---- ArgsDef -------------------------------------------------------------

void KorvaException::ArgsDef::add(const char* name, const std::string& value)
{
    // A null name drops the pair, because a map key cannot be built from a null pointer.
    if (name) arguments[name] = value;
}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl)
    : messageId(id), messageTemplate(tmpl)
{}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1)
    : ArgsDef(id, tmpl)
{
    add(n1, v1);
}

// The forms with two to five pairs hand the leading pairs to the next shorter form and add their
// own last pair, so pairs enter the map from left to right.
KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1,
                                 const char* n2, const ArgVal& v2)
    : ArgsDef(id, tmpl, n1, v1)
{
    add(n2, v2);
}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1,
                                 const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3)
    : ArgsDef(id, tmpl, n1, v1, n2, v2)
{
    add(n3, v3);
}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1,
                                 const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
                                 const char* n4, const ArgVal& v4)
    : ArgsDef(id, tmpl, n1, v1, n2, v2, n3, v3)
{
    add(n4, v4);
}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1,
                                 const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
                                 const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5)
    : ArgsDef(id, tmpl, n1, v1, n2, v2, n3, v3, n4, v4)
{
    add(n5, v5);
}

KorvaException::ArgsDef::ArgsDef(const char* id, const char* tmpl, const char* n1, const ArgVal& v1,
                                 const char* n2, const ArgVal& v2, const char* n3, const ArgVal& v3,
                                 const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5,
                                 const char* n6, const char* v6, ...)
    : ArgsDef(id, tmpl, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5)
{
    add(n6, v6 ? v6 : "");
    // A null sixth name already ends the list, so the variable arguments are not read.
    if (!n6) return;
    va_list ap;
    va_start(ap, v6);
    for (;;) {
        // Each argument is read as const char*, so callers must pass plain C strings, not ArgVal
        // or int, and end with a null pointer; a bare 0 may have the wrong width.
        const char* name = va_arg(ap, const char*);
        if (!name) break;
        const char* value = va_arg(ap, const char*);
        add(name, value ? value : "");
    }
    va_end(ap);
}

KorvaException::ArgsDef::~ArgsDef() {}

// ---- KorvaException ------------------------------------------------------

KorvaException::KorvaException()
    : inner(nullptr),
      messageId(nullptr),
      errorCode(0),
      line(0),
      messageTemplate(nullptr),
      fullText(nullptr),
      briefText(nullptr)
{}

// The text is still treated as a template, here without arguments: "50% off" prints unchanged, but
// "50%off" prints "50?". A literal percent sign before a letter has to be written "%%".
KorvaException::KorvaException(const char* text)
    : inner(nullptr),
      messageId(nullptr),
      errorCode(0),
      line(0),
      messageTemplate(mustDup(text)),
      fullText(nullptr),
      briefText(nullptr)
{}

// The template is copied but the id is kept as a pointer, so the id must outlive this exception
// and its copies.
KorvaException::KorvaException(const char* file_, int line_, const ArgsDef& def,
                               const KorvaException* inner_)
    : inner(inner_ ? inner_->clone() : nullptr),
      properties(def.arguments),
      messageId(def.messageId),
      errorCode(0),
      file(file_ ? file_ : ""),
      line(line_),
      messageTemplate(mustDup(def.messageTemplate)),
      fullText(nullptr),
      briefText(nullptr)
{}

// The template is duplicated and the caches start at null because the destructor frees all three;
// sharing them would free them twice.
KorvaException::KorvaException(const KorvaException& other)
    : std::exception(other),
      inner(other.inner),
      properties(other.properties),
      messageId(other.messageId),
      errorCode(other.errorCode),
      file(other.file),
      line(other.line),
      messageTemplate(mustDup(other.messageTemplate)),
      fullText(nullptr),
      briefText(nullptr)
{}

KorvaException& KorvaException::operator=(const KorvaException&) { return *this; }

KorvaException::~KorvaException()
{
    // These buffers come from malloc through SafeStrdup, so they need free, not delete. Unused
    // ones are null, which free ignores.
    std::free(messageTemplate);
    std::free(fullText);
    std::free(briefText);
}

char* KorvaException::SafeStrdup(const char* s)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// A derived class that does not override this is cut down to a KorvaException when cloned, and as
// an inner exception it then prints under that class name.
KorvaException* KorvaException::clone() const { return new KorvaException(*this); }

const char* KorvaException::what() const noexcept { return what(true); }

const char* KorvaException::what(bool brief) const
{
    // A reference to the chosen pointer, so the assignment below fills the member itself.
    char*& cache = brief ? briefText : fullText;
    if (!cache) {
        std::string text;
        what(text, brief);
        cache = SafeStrdup(text.c_str());
        // The cache stays null when the copy fails, so a later call renders the text again.
        if (!cache) return "";
    }
    return cache;
}

void KorvaException::what(std::string& out, bool brief) const
{
    std::stringstream s;
    const char* separator = "\n";
    if (!brief) {
        s << whatAmI() << ": ";
        separator = "; ";
    }
    appendFormattedMessage(s, brief, separator);
    appendSuffixInfo(s, brief, separator);
    if (inner.get()) {
        std::string innerText;
        // Each level renders its own inner exception in turn, so a chain of three gives three
        // parts, outermost first, each starting on a new line.
        inner->what(innerText, brief);
        s << "\n" << innerText;
    }
    out = s.str();
}

std::string KorvaException::getProperty(std::string name) const
{
    auto it = properties.find(name);
    return it == properties.end() ? std::string() : it->second;
}

void KorvaException::appendFormattedMessage(std::stringstream& s, bool, const char*) const
{
    if (!messageTemplate) return;
    int counter = 0;
    const char* p = messageTemplate;
    while (*p) {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
            s.write(p, static_cast<std::streamsize>(n));
            p += n;
            continue;
        }
        // At the end of the template this is the terminating zero, which falls to the last branch,
        // so a trailing '%' is printed and the loop stops.
        unsigned char next = static_cast<unsigned char>(p[1]);
        if (next == '%') {
            s << '%';
            p += 2;
        } else if (std::isalpha(next)) {
            const char* start = p + 1;
            const char* end = start + 1;
            while (std::isalnum(static_cast<unsigned char>(*end)) || *end == '_') ++end;
            std::string name(start, end);
            // Plain %s and %d are looked up by position. The counter also advances on named
            // placeholders: "%s on %HOST took %d" looks up s0, HOST and d2.
            if (name == "s" || name == "d") name += std::to_string(counter);
            auto it = properties.find(name);
            // A placeholder without an argument shows as "?" rather than failing, since this runs
            // while an error is being reported.
            s << (it == properties.end() ? std::string("?") : it->second);
            ++counter;
            p = end;
        } else {
            // A '%' before anything else stands for itself and the next character is then plain
            // text, so "%5d" prints as written; widths and flags are not supported.
            s << '%';
            ++p;
        }
    }
}

void KorvaException::appendSuffixInfo(std::stringstream& s, bool brief, const char* separator) const
{
    if (errorCode != 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "%s", std::strerror(errorCode));
        // Noted before trimming, so the hexadecimal form is used only when the system gave no
        // text, not when trimming removed all of it.
        bool wasEmpty = text[0] == 0;
        size_t n = std::strlen(text);
        // Strips trailing blanks, control characters and full stops, so "Timed out.\r\n" becomes
        // "Timed out" and joins the separators neatly.
        while (n > 0 && (static_cast<unsigned char>(text[n - 1]) <= 0x20 || text[n - 1] == '.'))
            text[--n] = 0;
        if (wasEmpty && !brief)
            std::snprintf(text, sizeof text, "[Error 0x%08lX]",
                          static_cast<unsigned long>(errorCode));
        if (text[0]) s << "; " << text;
    }
    if (brief) return;
    if (!file.empty()) {
        // Cuts a Windows build path down to its part from "\src\": "C:\work\src\general\a.cpp"
        // becomes "\src\general\a.cpp". Paths with forward slashes are printed whole.
        size_t at = file.find("\\src\\");
        s << separator << (at != std::string::npos && at > 0 ? file.substr(at) : file) << "("
          << line << ")";
    }
    runtime_info info;
    s << separator << "v" << info.getKorvaVersion() << "(" << info.getKorvaBuildNumber() << ")";
}

const KorvaException* KorvaException::getInnerException() const { return inner.get(); }

const KorvaException* KorvaException::getBaseException() const
{
    // Without an inner exception the result is this object itself, never null. The pointer belongs
    // to the chain and must not be deleted.
    const KorvaException* e = this;
    while (e->inner.get()) e = e->inner.get();
    return e;
}

std::string KorvaException::whatAmI() const
{
    const char* raw = typeid(*this).name();
    int status = 0;
    // The demangled name is allocated with malloc and freed below; on failure it is null.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name;
    if (status == 0 && demangled) {
        name = demangled;
    } else {
        // Not an Itanium name: drop leading digits and a "class " prefix.
        while (std::isdigit(static_cast<unsigned char>(*raw))) ++raw;
        name = raw;
        if (name.compare(0, 6, "class ") == 0) name.erase(0, 6);
    }
    std::free(demangled);
    return name;
}

void KorvaException::log(unsigned level) const
{
    Debug::Logger* logger = Debug::Logger::getLogger();
    // Checked before the text is built, so a suppressed level costs no rendering.
    if (level != Debug::Logger::LogAlways && logger->getLevel() < level) return;
    // Through "%s": the text may hold '%'.
    logger->writeLn(level, "%s", what(false));
}

void KorvaException::dump() const
{
    // Prints the raw template with its placeholders unfilled; the properties follow separately.
    std::fprintf(stderr, "%s", messageTemplate ? messageTemplate : "Unknown exception");
    for (const auto& kv : properties)
        std::fprintf(stderr, "\t%s=\"%s\"\n", kv.first.c_str(), kv.second.c_str());
}
