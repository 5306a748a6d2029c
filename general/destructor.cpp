/*
 * Makes temporary file names, reads and writes whole files, computes digest texts, and keeps a
 * sorted list of functions to run at exit. Random bytes and digests come from the KORVACrypt
 * instance, and the random suffix of a temporary name is drawn through the same randBytes that
 * other callers use. File work goes through the sys_unix wrappers, and failures reach the caller
 * as null, false or an empty text. The exit functions share one linked list, which takes no lock
 * here.
 */
#include "general/destructor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "general/KORVACrypt.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/sys_if_unix.h"

const unsigned char UTF8_MBOM[3] = {0xEF, 0xBB, 0xBF};
const char* const UTF8_HBOM = "//utf-8";

// ---- temporary names ------------------------------------------------------

namespace {

const size_t kNameBufferSize = 4096;
const int kNameTries = 100;

// Six random characters in place of the six X's at the end of name; tries
// again while an entry of that name exists.  False when none was free.
bool fillUniqueSuffix(char* name, size_t len)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The name must already end in six placeholder characters, since these are overwritten in
    // place on each attempt.
    char* suffix = name + len - 6;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        unsigned char r[6];
        try {
            randBytes(r, sizeof r);
        } catch (const char*) {  // no generator: no name, the callers report it
            return false;
        }
        // The array size counts the terminating NUL, so one is subtracted to leave 62 characters.
        // A random byte of 255 gives 255 % 62 = 7, the letter 'h'.
        for (int i = 0; i < 6; ++i) suffix[i] = alphabet[r[i] % (sizeof alphabet - 1)];
        struct stat st;
        // lstat doesn't follow symbolic links, so a link whose target is missing still counts as a
        // taken name.
        if (lstat(name, &st) != 0) return true;
    }
    return false;
}

}  // namespace

char* TempFileName(const char* dir, const char* prefix, unsigned flag)
{
    std::string name;
    if (flag == 0 && dir) {
        name = dir;
        if (!name.empty() && name.back() == '/') name.pop_back();
        name += "/";
    } else {
        name = "/tmp/";
    }
    name += prefix ? prefix : "KORVA";
    name += "XXXXXX";

    char buf[kNameBufferSize];
    // The terminator must fit too, so the longest name accepted has 4095 characters.
    if (name.size() >= sizeof buf) return Str_Save_Ex(nullptr, "");
    std::memcpy(buf, name.c_str(), name.size() + 1);
    if (!fillUniqueSuffix(buf, name.size())) buf[0] = 0;
    return Str_Save_Ex(nullptr, buf);
}

const char* TempFileNameSafe(const char* dir, const char* prefix, char* out, unsigned flag)
{
    char* name = TempFileName(dir, prefix, flag);
    if (isvoid(name)) {
        Str_Delete_Ex(nullptr, name);
        return String_Unable_To_Get_Temp_File.text;
    }
    // out needs room for the longest name TempFileName can return, 4096 bytes with its terminator.
    std::strcpy(out, name);
    Str_Delete_Ex(nullptr, name);
    return nullptr;
}

// ---- whole files ----------------------------------------------------------

char* read_file(const char* path, unsigned flag)
{
    FILE* file = nullptr;
    char* outcome = sys_unix_open_file(path, SRead, &file, flag);
    if (outcome || !file) {
        // The error text is released here, so the caller learns only that the read failed, not
        // why.
        Str_Delete_Ex(nullptr, outcome);
        return nullptr;
    }

    char* text = nullptr;
    struct stat st;
    // The size of what we opened, not of whatever the path names by now.
    if (fstat(fileno(file), &st) == 0 && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < SIZE_MAX) {
        size_t size = static_cast<size_t>(st.st_size);
        // Folding CR LF can only shorten the text, so the file size plus a terminator is always
        // enough.
        text = static_cast<char*>(std::malloc(size + 1));
        if (text) {
            size_t count = 0, used = 0;
            bool pendingCR = false;  // a CR waits to see what follows it
            int c;
            while ((c = sys_unix_fgetc(file)) != EOF) {
                // Counts raw bytes, before line ends are folded, so that the total can be compared
                // with the file size. For "a\r\nb" count reaches 4 while used reaches 3.
                ++count;
                if (pendingCR) {
                    pendingCR = false;
                    if (c == '\n') {
                        // The bound matters when the file grows during the read: extra bytes are
                        // counted but not stored, and the mismatch then discards the text.
                        if (used < size) text[used++] = '\n';
                        continue;
                    }
                    // The waiting CR was not part of a line end, so it is kept. The current
                    // character is still handled below and may itself be a CR: "\r\r\n" becomes
                    // "\r\n".
                    if (used < size) text[used++] = '\r';
                }
                if (c == '\r')
                    pendingCR = true;
                else if (used < size)
                    text[used++] = static_cast<char>(c);
            }
            // A CR as the very last byte is dropped.
            if (count != size || ferror(file)) {  // changed, or the read ended early
                std::free(text);
                text = nullptr;
            } else {
                text[used] = 0;
            }
        }
    }
    Str_Delete_Ex(nullptr, sys_unix_close_file(file));
    return text;
}

bool write_file(const char* path, const char* text, unsigned)
{
    if (!path || !text) return false;
    std::string p(path);
    slasher(p);
    // The old contents are gone once this open succeeds, even if the write then fails.
    int fd = sys_unix_open_mode(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t len = std::strlen(text);
    bool written = len <= static_cast<size_t>(INT32_MAX) &&
                   sys_unix_write(fd, text, static_cast<int>(len)) >= 0;
    // Closed in its own statement, so that a failed write can't skip it.
    bool closed = sys_unix_close(fd) == 0;
    return written && closed;
}

size_t WriteUTF8Header(FILE* f) { return sys_unix_fwrite(UTF8_MBOM, 1, sizeof UTF8_MBOM, f); }

// ---- digests and random bytes --------------------------------------------

void randBytes(unsigned char* buf, int n)
{
    if (!buf) return;
    KORVACrypt::getInstance()->RAND_bytes(buf, n);
}

std::string cryptString(std::string s, int n)
{
    unsigned char hex[33];
    int len = 0;
    KORVACrypt::getInstance()->digest(reinterpret_cast<unsigned char*>(&s[0]),
                                      static_cast<int>(s.size()), hex, len);
    std::string out(reinterpret_cast<char*>(hex), static_cast<size_t>(len));
    // With n = 8 the first eight digits remain; n = -1 or n = 32 leaves the text whole.
    if (n >= 0 && n < 32) out.resize(static_cast<size_t>(n));
    return out;
}

std::string cryptString(std::string s) { return cryptString(s, 32); }

std::string cryptString_hmacSHA1(unsigned char* data, int dataLen, unsigned char* key, int keyLen)
{
    unsigned char buf[1000];
    std::memset(buf, 0, sizeof buf);
    int len = sizeof buf;
    KORVACrypt::getInstance()->HMAC_SHA1(data, dataLen, key, keyLen, buf, len);
    if (len < 0) return std::string();
    const char* raw = reinterpret_cast<const char*>(buf);
    // The length limit stops the search at the end of the digest when it holds no zero byte.
    return std::string(raw, strnlen(raw, static_cast<size_t>(len)));
}

// ---- exit functions ------------------------------------------------------

namespace {
Destructors* destructorList = nullptr;

bool argBefore(const void* a, const void* b)
{
    // Compared as integers, because the language doesn't define an order between pointers to
    // unrelated objects.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}
}  // namespace

Destructors* AddDestructor(void (*fn)(void*), void* arg)
{
    // link points at the pointer to be changed, so inserting at the head needs no special case.
    // With args 10, 20, 20 in the list, a new 15 goes before the first 20 and a new 20 after the
    // second.
    Destructors** link = &destructorList;
    // Equal args keep their insertion order: walk past them.
    while (*link && !argBefore(arg, (*link)->arg)) {
        if ((*link)->fn == fn && (*link)->arg == arg) return *link;
        link = &(*link)->next;
    }
    Destructors* node = new Destructors{fn, arg, *link};
    *link = node;
    // The list owns the node; the pointer is good only until RemoveDestructor or RunDestructors
    // deletes it.
    return node;
}

void RemoveDestructor(void (*fn)(void*), void* arg)
{
    Destructors** link = &destructorList;
    // The ascending order lets the search stop at the first larger arg. A pair that was never
    // registered is ignored.
    while (*link && !argBefore(arg, (*link)->arg)) {
        if ((*link)->fn == fn && (*link)->arg == arg) {
            Destructors* node = *link;
            *link = node->next;
            delete node;
            return;
        }
        link = &(*link)->next;
    }
}

void RunDestructors()
{
    while (destructorList) {
        Destructors* node = destructorList;
        // Unlinked before its function runs, so that function may add or remove entries, and
        // removing its own pair can't delete this node a second time.
        destructorList = node->next;
        if (node->fn) node->fn(node->arg);
        delete node;
    }
}
