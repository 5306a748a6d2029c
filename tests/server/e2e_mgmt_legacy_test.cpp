// End to end: password records of the legacy forms, and long session lines.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/KORVACrypt.h"
#include "general/sys_if.h"
#include "support/file_requests.h"
#include "support/korvad_fixture.h"

namespace {

using namespace filetest;
using korvatest::buildPacket;
using korvatest::exchange;
using korvatest::Packet;

// Checks how the server treats an administrator password stored in two legacy forms, and that a
// long user name survives in the session list. Each password test describes its record as token
// and value pairs; start() lets the server create a data directory, stops it, writes the record
// there and starts it again. Requests then go through mgmt(), which joins the reply's letters and
// its first text with a blank, so a success without text ends in that blank, as in "A,S,M,A ".
std::string mgmt(DbClient& c, char type, const std::vector<std::string>& args = {})
{
    Packet reply = exchange(c, buildPacket('M', type, args));
    if (!reply) return "no reply";
    return korvatest::letters(reply.get()) + " " + korvatest::stringArg(reply.get(), 0);
}

// The first 8 bytes of the password, zero-padded, enciphered under key.
std::vector<int> legacyBytes(const std::string& password, const std::string& key)
{
    KORVACrypt* crypt = KORVACrypt::getInstance();
    // Exactly 8 bytes are enciphered: "oldpass" has 7, so its last input byte is 0, while a longer
    // password counts only up to its eighth.
    unsigned char in[8] = {};
    std::memcpy(in, password.data(), password.size() < 8 ? password.size() : 8);
    unsigned char out[64] = {};
    std::string k = key;
    void* context = crypt->start(true);
    crypt->setKey(context, &k[0]);
    int length = 0, last = 0;
    crypt->encrypt(context, in, 8, out, length);
    // finish() writes behind what encrypt() has put out, so the result is length + last bytes,
    // each kept as an int from 0 to 255.
    crypt->finish(context, out + length, last);
    return std::vector<int>(out, out + length + last);
}

// Writes the password record by hand: the given tokens, in order.
void writeRecord(const std::string& dataDir, const std::vector<std::pair<const char*, int>>& fields)
{
    const std::string path = dataDir + "/" + DB_data_file + "." + DB_data_ext + "c";
    KorvadProtocol::DBFILE* file = nullptr;
    ASSERT_EQ(KorvadProtocol::db_sys_file_open(path.c_str(), SWrite, &file), nullptr);
    db_ftoken_init(DB_data_file, DB_data_file, DB_data_file, file, 0);
    // Each token gets a line of its own and a name may repeat: an enciphered password is a run of
    // T_AdmPassNewCrypt lines in byte order.
    for (const auto& field : fields) {
        put_token_integer(0, field.first, field.second);
        end_line();
    }
    ASSERT_EQ(token_close_opt(1), nullptr);
}

class LegacyPassword : public ::testing::Test {
protected:
    void start(const std::vector<std::pair<const char*, int>>& record,
               const std::vector<std::string>& env)
    {
        ASSERT_EQ(server.start(), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        server.stop();
        writeRecord(server.dataDir(), record);
        server.reusePort();
        ASSERT_EQ(server.start({}, env), "") << server.log();
    }
    std::vector<std::pair<const char*, int>> enciphered(const std::string& password,
                                                        const std::string& key)
    {
        std::vector<std::pair<const char*, int>> fields;
        for (int byte : legacyBytes(password, key)) fields.push_back({T_AdmPassNewCrypt, byte});
        return fields;
    }
    KorvadServer server;
};

TEST_F(LegacyPassword, TheEncipheredFormMatchesOnlyWithTheKey)
{
    start(enciphered("oldpass", "site-key"), {"KORVA_LEGACY_PASSWORD_KEY=site-key"});
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    // A refused Authorize leaves the session open, so the same connection can go on to the right
    // password.
    EXPECT_EQ(mgmt(c, 'A', {"S:wrong"}), "A,F,M,A Invalid password");
    EXPECT_EQ(mgmt(c, 'A', {"S:oldpass"}), "A,S,M,A ");
    // A new password replaces the legacy form at once.
    EXPECT_EQ(mgmt(c, 'P', {"S:newpass"}), "A,S,M,P ");
    // The first session is already authorised; a new one shows which password the server now
    // accepts.
    DbClient d;
    ASSERT_EQ(server.connect(d), "");
    EXPECT_EQ(mgmt(d, 'A', {"S:oldpass"}), "A,F,M,A Invalid password");
    EXPECT_EQ(mgmt(d, 'A', {"S:newpass"}), "A,S,M,A ");
}

TEST_F(LegacyPassword, WithoutTheKeyNothingMatches)
{
    start(enciphered("oldpass", "site-key"), {});
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    EXPECT_EQ(mgmt(c, 'A', {"S:oldpass"}), "A,F,M,A Invalid password");
    // A record that cannot be matched still counts as a password: the session does not become an
    // administrator, as it would with none set.
    EXPECT_EQ(mgmt(c, 'U'), "A,F,M,U Only an administrator can carry out this operation");
}

TEST_F(LegacyPassword, AnOldRecordMustBeResetFirst)
{
    start({{T_AdmPass, 1}}, {});
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    EXPECT_EQ(mgmt(c, 'A', {"S:anything"}), "A,F,M,A Legacy-encryption password needs reset");
    // Even the session list 'C' is refused in this state, and so is 'K', which is why the server
    // must still be running afterwards.
    for (char type : {'U', 'C', 'P', 'K'})
        EXPECT_EQ(mgmt(c, type,
                       type == 'P' ? std::vector<std::string>{"S:x"} : std::vector<std::string>{}),
                  std::string("A,F,M,") + type + " Legacy-encryption password needs reset");
    EXPECT_TRUE(server.running());
}

TEST(SessionLines, LongNamesAreNotCut)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string user(300, 'u');
    DbClient c;
    ASSERT_EQ(server.connect(c, user.c_str()), "");
    Packet reply = exchange(c, buildPacket('M', 'C', {}));
    ASSERT_TRUE(reply);
    bool found = false;
    // The whole name must stand directly before "@localhost": a name cut to 255 letters would
    // leave too few of them there to match.
    for (unsigned i = 0; i < reply->argCount; ++i)
        found = found ||
                korvatest::stringArg(reply.get(), i).find(user + "@localhost") != std::string::npos;
    EXPECT_TRUE(found);
}

}  // namespace
