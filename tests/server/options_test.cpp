// The settings store over a real settings file, and the client options of a
// session.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "database/dbbasics.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"
#include "server/korvad.h"
#include "server/korvad_options.h"

using namespace KorvadProtocol;

namespace {

// Each test works on a settings file in a temporary directory of its own. The settings map is
// global, so it is emptied before and after each test to keep values from leaking into the next.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        settings.clear();
    }
    void TearDown() override { settings.clear(); }

    std::string settingsFile() const
    {
        // Must match the name the store builds for its current copy; otherwise fileIdentity would
        // find no file and return 0.
        return dir / (std::string(DB_settings_file) + "." + DB_data_ext + DB_current_suffix);
    }

    // Identity of the file on disk: a rewrite replaces it with a new one.
    ino_t fileIdentity() const
    {
        struct stat st;
        return ::stat(settingsFile().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Emptying the map first makes sure that whatever is found afterwards came from the file and
    // not from memory.
    void reload()
    {
        settings.clear();
        ASSERT_EQ(db_readSettings(), nullptr);
    }

    TempDir dir;
};

TEST_F(SettingsStoreTest, ValuesSurviveARoundTripThroughTheFile)
{
    // The values hold characters that a text format could trip over: blanks, colons, quotes, a
    // backslash, a tab and a line break.
    const std::pair<const char*, std::string> values[] = {
        {"dataFormatVersion", "9"},
        {"urlPrefix", "https://host:8443/korva web"},
        {"quoted", "say \"hi\" \\ and\ttab"},
        {"lines", "one\ntwo"},
    };
    for (const auto& v : values) ASSERT_EQ(setOptionValue(v.first, v.second), nullptr) << v.first;
    reload();
    for (const auto& v : values) {
        std::string got;
        EXPECT_TRUE(getOptionValue(v.first, got)) << v.first;
        EXPECT_EQ(got, v.second) << v.first;
    }
    // Exactly four entries also shows that the line break in "lines" did not split one setting
    // into two.
    EXPECT_EQ(settings.size(), 4u);
}

TEST_F(SettingsStoreTest, OnlyAChangedValueRewritesTheFile)
{
    ASSERT_EQ(setOptionValue("challengeResponse", "True"), nullptr);
    const ino_t written = fileIdentity();
    // Without this check a file never written would give 0 both times, and the comparison below
    // would pass for nothing.
    ASSERT_NE(written, 0u);
    EXPECT_EQ(setOptionValue("challengeResponse", "True"), nullptr);
    EXPECT_EQ(fileIdentity(), written);
    EXPECT_EQ(setOptionValue("challengeResponse", "False"), nullptr);
    EXPECT_NE(fileIdentity(), written);
}

// A missing name already reads as empty, so giving it an empty value changes nothing a reader sees
// and writes no file. The name does enter the map.
TEST_F(SettingsStoreTest, ANewNameWithAnEmptyValueWaitsForTheNextRewrite)
{
    EXPECT_EQ(setOptionValue("empty", ""), nullptr);
    EXPECT_EQ(fileIdentity(), 0u);  // nothing written yet
    std::string got = "junk";
    EXPECT_TRUE(getOptionValue("empty", got));
    EXPECT_EQ(got, "");
    // This change writes out the whole map, which takes the waiting empty entry along.
    ASSERT_EQ(setOptionValue("other", "x"), nullptr);
    reload();
    EXPECT_TRUE(getOptionValue("empty", got));
    EXPECT_EQ(got, "");
}

TEST_F(SettingsStoreTest, AMissingSettingEmptiesTheValue)
{
    // Filled beforehand to show that a failed lookup clears the caller's string. Only the return
    // value tells a missing setting from an empty one.
    std::string got = "left over";
    EXPECT_FALSE(getOptionValue("noSuchSetting", got));
    EXPECT_EQ(got, "");
    EXPECT_FALSE(getOptionValue(std::string("noSuchSetting"), got));
}

TEST_F(SettingsStoreTest, DeleteRemovesTheSettingAndRefusesAMissingOne)
{
    ASSERT_EQ(setOptionValue("a", "1"), nullptr);
    ASSERT_EQ(setOptionValue("b", "2"), nullptr);
    const ino_t before = fileIdentity();
    EXPECT_STREQ(deleteOptionValue("missing"), "No such option");
    // The refusal comes without a rewrite, so the file is still the same one.
    EXPECT_EQ(fileIdentity(), before);
    EXPECT_EQ(deleteOptionValue("a"), nullptr);
    reload();
    std::string got;
    EXPECT_FALSE(getOptionValue("a", got));
    EXPECT_TRUE(getOptionValue("b", got));
    EXPECT_EQ(got, "2");
}

TEST_F(SettingsStoreTest, AFailedRewriteIsReportedAndTheChangeStaysInMemory)
{
    // The directory is never created, so every attempt to write the file fails.
    db_data_dir = Str_Save_Ex(nullptr, (dir.path() + "/gone").c_str());
    EXPECT_NE(setOptionValue("urlPrefix", "x"), nullptr);
    std::string got;
    // The map changes before the file is written and is not rolled back on failure. Setting and
    // deleting both behave so: after an error, memory and disk differ.
    EXPECT_TRUE(getOptionValue("urlPrefix", got));
    EXPECT_EQ(got, "x");
    EXPECT_NE(deleteOptionValue("urlPrefix"), nullptr);
    EXPECT_FALSE(getOptionValue("urlPrefix", got));
}

TEST(ClientOptionsTest, OptionsBelongToOneSessionOnly)
{
    Process* first = new Process(nullptr);
    std::string got = "junk";
    // The session's own lookup returns null for success and a message for failure, the reverse of
    // the true and false of the server-wide function of the same name.
    EXPECT_STREQ(first->getOptionValue("ReceiveBroadcastMessages", got), "No such option");
    EXPECT_EQ(got, "");
    first->setOptionValue("ReceiveBroadcastMessages", "True");
    // A second value for the same name replaces the first, so one delete further down is enough to
    // remove the option.
    first->setOptionValue("ReceiveBroadcastMessages", "False");
    EXPECT_EQ(first->getOptionValue("ReceiveBroadcastMessages", got), nullptr);
    EXPECT_EQ(got, "False");

    Process* second = new Process(nullptr);
    EXPECT_NE(second->getOptionValue("ReceiveBroadcastMessages", got), nullptr);
    // The refused delete on the second session must leave the first one's option in place, which
    // the next line proves by deleting it.
    EXPECT_STREQ(second->deleteOptionValue("ReceiveBroadcastMessages"), "No such option");
    EXPECT_EQ(first->deleteOptionValue("ReceiveBroadcastMessages"), nullptr);
    EXPECT_NE(first->getOptionValue("ReceiveBroadcastMessages", got), nullptr);
    // Client options are never part of the server settings.
    EXPECT_FALSE(getOptionValue("ReceiveBroadcastMessages", got));
    delete first;
    delete second;
}

}  // namespace
