/*
 * Exercises the process-wide program information and the creation of directories below HOME. The
 * information sits in one shared instance and in globals, so values set by a test stay visible to
 * later ones unless put back. The directory tests point HOME at a temporary directory, and their
 * fixture restores the variable afterwards.
 */
#include "general/runtime_info.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "general/ProductVersionID.h"
#include "general/simple_globals.h"
#include "general/support/temp_dir.h"

namespace {

bool isDir(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets HOME for one test and puts the old value back.
class HomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* h = std::getenv("HOME");
        // Remembers unset apart from empty, so that TearDown can unset HOME again. The text itself
        // is copied because a later setenv may invalidate the pointer from getenv.
        hadHome = h != nullptr;
        oldHome = h ? h : "";
    }
    void TearDown() override
    {
        if (hadHome)
            setenv("HOME", oldHome.c_str(), 1);
        else
            unsetenv("HOME");
    }
    TempDir tmp;
    bool hadHome = false;
    std::string oldHome;
};

}  // namespace

TEST(RuntimeInfo, OneInstanceAndTheDefaultVersion)
{
    runtime_info* info = Singleton<runtime_info>::Instance();
    EXPECT_EQ(info, Singleton<runtime_info>::Instance());

    // Starts from a default version: asking for the version must then fill the global with
    // 9.3.0.12. Once another version is assigned, the getters must follow the global and not a
    // remembered text.
    korvaVersionID = ProductVersionID();
    EXPECT_EQ(info->getKorvaMajorVersion(), "9");
    EXPECT_EQ(info->getKorvaVersion(), "9.3.0.12");
    EXPECT_TRUE(korvaVersionID.isValid());
    EXPECT_EQ(korvaVersionID, ProductVersionID(9, 3, 0, 12));
    korvaVersionID = ProductVersionID("10.4");
    EXPECT_EQ(info->getKorvaVersion(), "10.4");
    EXPECT_EQ(info->getKorvaMinorVersion(), "4");

    EXPECT_EQ(info->getKorvaBuildNumber(), "93685");
    const char* saved = pname;
    pname = nullptr;
    EXPECT_EQ(info->getProgramName(), "KORVA");
    pname = "KORVA_DB_SERVER";
    EXPECT_EQ(info->getProgramName(), "KORVA_DB_SERVER");
    pname = saved;

    info->setKorvadInstanceID("abc");
    EXPECT_EQ(Singleton<runtime_info>::Instance()->getKorvadInstanceID(), "abc");
}

TEST_F(HomeTest, LocalDirectoryIsMadeLevelByLevel)
{
    setenv("HOME", tmp.path().c_str(), 1);
    std::string want = tmp.path() + "/Sarnoval/KORVA/Temp";
    EXPECT_EQ(createLocalDirectory("Temp"), want);
    EXPECT_TRUE(isDir(want));
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() + "/Sarnoval").c_str(), &st), 0);
    // The mask keeps the group and other bits: mode 0700 gives 0, while 0755 would give 055.
    EXPECT_EQ(st.st_mode & 077, 0u);                // private to the user
    EXPECT_EQ(createLocalDirectory("Temp"), want);  // found the second time
}

TEST_F(HomeTest, NoHomeOrNoWayToMakeItGivesEmpty)
{
    unsetenv("HOME");
    EXPECT_EQ(createLocalDirectory("Temp"), "");
    setenv("HOME", "", 1);
    EXPECT_EQ(createLocalDirectory("Temp"), "");
    // A plain file where the first level should go.
    TempDir::writeFile(tmp / "Sarnoval", "");
    setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(createLocalDirectory("Temp"), "");
    // Nor can anything be made below a missing home.
    setenv("HOME", (tmp / "missing").c_str(), 1);
    EXPECT_EQ(createLocalDirectory("Temp"), "");
    EXPECT_FALSE(isDir(tmp / "missing"));
}

TEST_F(HomeTest, CreateDirReportsWhatHappened)
{
    std::string p = tmp / "d";
    // 0 means created, 2 that the directory was already there, and 3 is the result when its parent
    // is missing.
    EXPECT_EQ(createDir(p), 0);
    EXPECT_EQ(createDir(p), 2);
    EXPECT_EQ(createDir(tmp / "missing/d"), 3);
}
