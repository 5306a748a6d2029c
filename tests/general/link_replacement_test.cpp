// A program may link its own string pool, real-user file operations and
// connection_shutdown in place of the library's (the administration tool
// does).  This program defines all three: it only links when each of them
// sits in a source file of its own, and the library's other code must then
// call these versions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "general/destructor.h"
#include "general/error.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"
#include "general/sys_if_unix.h"

namespace {

int poolSaves = 0;
int opens = 0;
// Texts live until exit, as in the tool's own pool.
std::map<std::string, char*>& texts()
{
    static auto* t = new std::map<std::string, char*>;
    return *t;
}

}  // namespace

// ---- the pool ----
void strTabInit() {}
char* Str_Save_Ex(StrCtx*, const char* text)
{
    if (!text || !*text) return Str_NullStr;
    ++poolSaves;
    char*& slot = texts()[text];
    if (!slot) slot = strdup(text);
    return slot;
}
char* Str_Store_Ex(StrCtx* ctx, char* heapText)
{
    char* pooled = Str_Save_Ex(ctx, heapText);
    Str_Deallocate(heapText);
    return pooled;
}
void Str_Delete_Ex(StrCtx*, const char*) {}
StrCtx* Str_Init_Context(StrCtx* ctx, int) { return ctx; }
void Str_Purge_Context(StrCtx*) {}
void Str_InfoDeallocate(StrInfo*) {}
void StrTab_Delete() {}
void StrTabDebug() {}
long Str_PoolCount(const char*) { return 0; }
long Str_PoolSize() { return static_cast<long>(texts().size()); }

// ---- the file operations that take the real-user flag ----
char* sys_unix_open_file(const char* path, const char* fileType, FILE** out, unsigned)
{
    ++opens;
    *out = std::fopen(path, fileType);
    return *out ? nullptr : Str_Save_Ex(nullptr, "replacement open failed");
}
char* sys_unix_rename_file(const char*, const char*, unsigned) { return nullptr; }
char* sys_unix_delete_file(const char*, unsigned) { return nullptr; }
char* sys_unix_file_exists(const char*, unsigned, unsigned& exists)
{
    exists = 0;
    return nullptr;
}
char* sys_unix_create_directory(const char*, const char*, unsigned) { return nullptr; }
char* sys_unix_copy_file(const char*, const char*, unsigned, unsigned) { return nullptr; }

// ---- the hook before a fatal exit ----
void connection_shutdown() { std::fputs("replacement shutdown\n", stderr); }

namespace {

TEST(LinkReplacement, LibraryCodeCallsTheProgramsOwnVersions)
{
    int saves = poolSaves;
    char* text = Str_Spr("%s-%d", "formatted", 7);
    EXPECT_STREQ(text, "formatted-7");
    EXPECT_GT(poolSaves, saves);
    EXPECT_EQ(Str_Spr("%s-%d", "formatted", 7), text);  // one copy per text

    TempDir tmp;
    std::string path = tmp / "file.txt";
    TempDir::writeFile(path, "a\r\nb");
    int before = opens;
    char* content = read_file(path.c_str(), 0);
    ASSERT_NE(content, nullptr);
    EXPECT_STREQ(content, "a\nb");
    std::free(content);
    EXPECT_EQ(opens, before + 1);

    EXPECT_EXIT(Mess_ReportNLS(nullptr, SEV_FATAL, "%s", "test", 1, "gone"),
                ::testing::ExitedWithCode(2), "gone\nreplacement shutdown");
}

}  // namespace
