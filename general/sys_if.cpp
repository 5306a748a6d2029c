// Operating-system layer, system-neutral half.
#include "general/sys_if.h"

#include <cstring>

#include "general/buffer.h"
#include "general/strings.h"

namespace {
// Arrays, not literals: a caller's own "r" must never compare equal to SRead.
const char kRead[] = "r";
const char kReadBinary[] = "rb";
const char kWrite[] = "w";
const char kWriteBinary[] = "wb";
const char kAppend[] = "a";
const char kAppendBinary[] = "ab";
const char kDelete[] = "d";
const char kSeparator[] = "/";
}  // namespace

const char* const SRead = kRead;
const char* const SReadBinary = kReadBinary;
const char* const SWrite = kWrite;
const char* const SWriteBinary = kWriteBinary;
const char* const SAppend = kAppend;
const char* const SAppendBinary = kAppendBinary;
const char* const SDelete = kDelete;
const char* const separator = kSeparator;

char* sys_full_error_mess(const char* message, const char* name)
{
    if (!message) return Str_Save_Ex(nullptr, name);
    // The very pointer passed in comes back here, so sys_errno_outcome compares pointers before it
    // releases its message.
    if (!name) return const_cast<char*>(message);
    return Str_Spr("%s\n%s", message, name);
}

char* sys_full_error_mess(const char* message, const char* from, const char* to)
{
    std::string text;
    StringSprl(text, String_Rename_Format__s_s_s.text, message ? message : "", from ? from : "",
               to ? to : "");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return Str_Save_Ex(nullptr, text.c_str());
}

char* sys_errno_outcome(int err, const char* fallback, const char* path)
{
    const char* sys = err ? std::strerror(err) : nullptr;
    // An err of 0 has no system text, so the fixed fallback is used.
    if (!sys || !*sys) return sys_full_error_mess(fallback, path);
    char* message = Str_Save_Ex(nullptr, sys);
    char* full = sys_full_error_mess(message, path);
    // With a path, full is a text of its own and the reference taken on message is given back.
    // Without one, full is message, and that reference passes to the caller.
    if (full != message) Str_Delete_Ex(nullptr, message);
    return full;
}

void sys_release_outcome(const char* text)
{
    // A fixed text is never pooled; with an empty pool nothing can be pooled.
    if (text && *text && Str_PoolSize() > 0) Str_Delete_Ex(nullptr, text);
}

void slasher(char* path)
{
    if (!path) return;
    char* out = path;
    // The text never grows, so out cannot overtake in and one buffer is enough. For example
    // "a\\b//c/" is written as "a/b/c/" and then loses its last slash.
    for (const char* in = path; *in; ++in) {
        char c = *in == '\\' ? '/' : *in;
        if (c == '/' && out > path && out[-1] == '/') continue;
        *out++ = c;
    }
    while (out > path && out[-1] == '/') --out;
    *out = '\0';
}

void slasher(std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\') c = '/';
        // The first slash of a run is kept, so a leading "//" becomes "/" here.
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    path.swap(out);
}

void backSlasher(std::string& path) { slasher(path); }

std::string dirname(const std::string& path)
{
    // "/a" gives the empty text, where sys_parent_directory gives "/".
    std::string::size_type pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(0, pos);
}

// Works on a normalised copy, so the caller's path stays as it is. For "/a/b/c" the parent is
// "/a/b" and the levels tried are "/a" and "/a/b". A bare name and a path directly below the root
// both leave an empty parent and get the fixed text.
char* createParentDirectory(std::string& path)
{
    std::string normal = path;
    slasher(normal);
    std::string parent = normal.rfind('/') == std::string::npos ? std::string() : dirname(normal);
    if (parent.empty()) return const_cast<char*>(Error_Empty_Parent_Directory.text);
    // Outermost first: every prefix that ends before a '/', then the parent.
    for (std::string::size_type pos = 1; pos <= parent.size(); ++pos) {
        // Starting at 1 passes over a leading slash, which would otherwise give an empty level.
        if (pos < parent.size() && parent[pos] != '/') continue;
        std::string level = parent.substr(0, pos);
        if (is_unix_directory(level.c_str())) continue;
        char* err = sys_unix_create_directory(level.c_str(), nullptr, 0);
        // Someone else may have created the level since the test above, so a failed create counts
        // only if the directory is still not there.
        if (err && !is_unix_directory(level.c_str())) return err;
        sys_release_outcome(err);
    }
    return nullptr;
}
