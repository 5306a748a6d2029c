// The application registry as the server's directory adapter uses it, entry
// modification and product databases, against a private slapd.

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;
using korvatest::vals;

using korvatest::take;

// Gives a readable marker when the attribute has no value, so a comparison fails with a clear
// message instead of indexing an empty vector.
std::string first(MVXLibEntry* e, int id)
{
    std::vector<std::string> v = vals(e, id);
    return v.empty() ? "<none>" : v[0];
}

// Blocks handed out, less the copy of the last search's filter the library keeps.
int liveBlocks() { return _memCnt - (user_input_filter ? 1 : 0); }

// One server and one session serve the whole suite, so entries left by one test are visible to the
// next. The tests therefore remove the application servers they register, and compare the block
// count at their end with the one taken in SetUp.
class Registry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slapd = new Slapd();
        // The settings are written and the port is read from the running fixture before the
        // session opens, so the Slapd object has to come first.
        slapd->writeSettings();
        ld = mvxlib_getsession_context("127.0.0.1", slapd->port(), &info, 0);
    }
    static void TearDownTestSuite()
    {
        // Teardown runs opposite to setup: the session closes while its server still exists, and
        // the library is shut down before the server goes.
        mvxlib_unbind(ld);
        mvxlib_mvxlibinfo_free(info);
        mvxlib_uninitialize_lib();
        delete slapd;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null session.
        ASSERT_NE(nullptr, ld) << ldapErrCode;
        // The baseline is taken per test because the open session and its info may hold blocks of
        // their own.
        startCount = liveBlocks();
    }

    // The entries a search yields, each released after reading.
    static std::vector<std::vector<std::string>> walk(const char* filter, int type, int id)
    {
        // The result has one inner vector per entry found. An entry without the attribute gives an
        // empty inner vector, while a search without hits gives an empty outer one.
        std::vector<std::vector<std::string>> out;
        LDAPMessage* res = nullptr;
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(0, mvxlib_search_ext_s(ld, filter, type, &res));
        MVXLibEntry* e = nullptr;
        for (LDAPMessage* c = mvxlib_first_entry(ld, &e, res); c;
             c = mvxlib_next_entry(ld, &e, c)) {
            out.push_back(vals(e, id));
            // Each step of the loop puts a new entry into e, so the current one has to be freed
            // before moving on, or its pointer is lost.
            mvxlib_mvxlibentry_free(e);
        }
        mvxlib_mvxmessage_free(res);
        return out;
    }

    // The suite-level setup is static and so needs static members. startCount is an ordinary
    // member because GoogleTest builds a new fixture object for each test.
    static Slapd* slapd;
    static LDAP* ld;
    static MVXLibInfo* info;
    int startCount = 0;
};

Slapd* Registry::slapd = nullptr;
LDAP* Registry::ld = nullptr;
MVXLibInfo* Registry::info = nullptr;

TEST_F(Registry, RegisterAddReadChangeRemove)
{
    char* extra[] = {const_cast<char*>("db-1"), const_cast<char*>("Main database"), nullptr};
    // Null in place of the id makes the library generate one, 36 characters long. The
    // null-terminated extra list comes back as the values of attribute 21.
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, nullptr, extra);
    ASSERT_NE(nullptr, server) << ldapErrCode;
    std::string id = first(server, 22);
    EXPECT_EQ(36u, id.size());
    EXPECT_EQ("1.3.6.1.4.1.32473.9.3", first(server, 20));
    EXPECT_EQ((std::vector<std::string>{"db-1", "Main database"}), vals(server, 21));

    MVXLibEntry* facility =
        mvxlib_add_application_facility(ld, server, "http://h:1/korva", 36, FACILITY_RICH_CLIENT);
    ASSERT_NE(nullptr, facility) << ldapErrCode;
    EXPECT_EQ("FACILITY_RICH_CLIENT", first(facility, 31));
    EXPECT_EQ("ON", first(facility, 32));
    EXPECT_EQ("http://h:1/korva", first(facility, 30));
    std::string facilityDN = first(facility, 0);

    EXPECT_EQ(1u, walk(id.c_str(), 5006, 22).size());
    // For type 5007 the text names the owning server by attribute and value, and the search yields
    // that server's facilities.
    std::string byId = "mvxFullyQualifiedObjectId=" + id;
    auto types = walk(byId.c_str(), 5007, 31);
    ASSERT_EQ(1u, types.size());
    EXPECT_EQ("FACILITY_RICH_CLIENT", types[0][0]);

    // The adapter rewrites base URL and status through the DN, in any case.
    std::string upper = facilityDN;
    // Upper-casing the whole DN, attribute names included, shows that the modify call finds the
    // entry whatever the case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    char* url[] = {const_cast<char*>("http://h:2/k"), nullptr};
    char* off[] = {const_cast<char*>("OFF"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, upper.c_str(), 1, 30, url));
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, upper.c_str(), 1, 32, off));
    // The nested braces demand one entry with exactly one value, which shows that operation 1
    // replaces the old URL and does not add a second.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"http://h:2/k"}}),
              walk(byId.c_str(), 5007, 30));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"OFF"}}), walk(byId.c_str(), 5007, 32));

    char** urls = mvxlib_generate_application_facility_urls(ld, server, "a=1");
    ASSERT_NE(nullptr, urls);
    EXPECT_STREQ("http://h:2/k?a=1", urls[0]);
    EXPECT_EQ(nullptr, urls[1]);
    mvxlib_free_values(urls);

    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, server));
    EXPECT_TRUE(walk(id.c_str(), 5006, 22).empty());
    // Removing the server took its facility along. The null filter covers every server, so a
    // facility left behind by another test would fail here too.
    EXPECT_TRUE(walk(nullptr, 5007, 22).empty());
    // Removing an entry from the directory does not release the copies in memory; both must be
    // freed before the block count is compared.
    mvxlib_mvxlibentry_free(server);
    mvxlib_mvxlibentry_free(facility);
    EXPECT_EQ(startCount, liveBlocks());
}

TEST_F(Registry, Refusals)
{
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, "twice", nullptr);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(nullptr, mvxlib_register_application_server(ld, 24, "twice", nullptr));
    EXPECT_EQ(3026, ldapErrCode);
    char* text = nullptr;
    // The last error is read right after the failing call, since the refusals below set a new
    // code. It can be read without a session.
    EXPECT_EQ(3026, mvxlib_get_last_error(nullptr, &text));
    EXPECT_EQ("Unable to register a Server", take(text));
    for (int tool : {22, 30}) {
        EXPECT_EQ(nullptr, mvxlib_register_application_server(ld, tool, "other", nullptr));
        EXPECT_EQ(3009, ldapErrCode);
    }
    EXPECT_EQ(nullptr, mvxlib_add_application_facility(ld, server, "u", 36, 36));
    EXPECT_EQ(3009, ldapErrCode);
    EXPECT_EQ(nullptr, mvxlib_add_application_facility(ld, server, "u", 33, 33));
    EXPECT_EQ(3009, ldapErrCode);
    // Fifteen slots with null in the last make fourteen values, more than the call accepts.
    std::vector<char*> many(15, const_cast<char*>("v"));
    many.back() = nullptr;
    EXPECT_EQ(nullptr, mvxlib_register_application_server(ld, 24, "many", many.data()));
    EXPECT_EQ(3009, ldapErrCode);
    EXPECT_EQ(nullptr, mvxlib_register_application_server(nullptr, 24, "x", nullptr));
    EXPECT_EQ(3007, ldapErrCode);

    char* v[] = {const_cast<char*>("x"), nullptr};
    std::string dn = first(server, 0);
    EXPECT_EQ(3009, mvxlib_modify_ext_s(ld, dn.c_str(), 1, 3, v));
    // Operation 3 lies outside the 0, 1 and 2 used elsewhere in this suite, and is refused
    // although attribute 30 itself is accepted.
    EXPECT_EQ(3009, mvxlib_modify_ext_s(ld, dn.c_str(), 3, 30, v));
    // 32 is LDAP's code for no such object. An empty name, a null name and an unknown uid end the
    // same way.
    EXPECT_EQ(32, mvxlib_modify_ext_s(ld, "", 1, 30, v));
    EXPECT_EQ(32, mvxlib_modify_ext_s(ld, nullptr, 1, 30, v));
    EXPECT_EQ(3007, mvxlib_modify_ext_s(nullptr, dn.c_str(), 1, 30, v));
    EXPECT_EQ(32, mvxlib_modify_ext_s(ld, "uid=nobody", 1, 4, v));

    // Classes other than the registry's: nothing removed.
    MVXLibEntry* plain = nullptr;
    // A null entry counts as nothing to remove and gives 0, whereas a null session is an error
    // even with a real entry.
    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, plain));
    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, server));
    EXPECT_EQ(3007, mvxlib_remove_object_entry(nullptr, server));
    mvxlib_mvxlibentry_free(server);
    EXPECT_EQ(startCount, liveBlocks());
}

TEST_F(Registry, IdsWithSpecialCharactersAreFoundAlone)
{
    // The leading space, comma and plus are special in a DN, the parentheses and star in a search
    // filter, and the backslash in both. The doubled backslash is a single character in the id.
    const char* odd = " a,b+c(d)e*f\\g";
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, odd, nullptr);
    ASSERT_NE(nullptr, server) << ldapErrCode;
    // A decoy: if the odd id were trimmed and cut at its comma, "a" would remain and this server
    // would be found instead.
    MVXLibEntry* plainServer = mvxlib_register_application_server(ld, 24, "a", nullptr);
    ASSERT_NE(nullptr, plainServer);
    EXPECT_EQ(odd, first(server, 22));
    MVXLibEntry* facility = mvxlib_add_application_facility(ld, server, "u?x=1", 37, 39);
    ASSERT_NE(nullptr, facility);
    auto found = walk(odd, 5006, 22);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(odd, found[0][0]);
    // A wildcard in an id is no wildcard.
    EXPECT_TRUE(walk("a*", 5006, 22).empty());
    std::string byId = std::string("mvxFullyQualifiedObjectId=") + odd;
    auto facilities = walk(byId.c_str(), 5007, 31);
    ASSERT_EQ(1u, facilities.size());
    EXPECT_EQ("FACILITY_APPLICATION_INTERNAL_1", facilities[0][0]);
    // The server's own DN as the 5006 text finds it alone.
    std::string dn = first(server, 0);
    // The same DN works for both types: 5006 finds the server itself and 5007 the one facility
    // below it.
    EXPECT_EQ(1u, walk(dn.c_str(), 5006, 22).size());
    EXPECT_EQ(1u, walk(dn.c_str(), 5007, 22).size());
    char** urls = mvxlib_generate_application_facility_urls(ld, facility, "y=2");
    ASSERT_NE(nullptr, urls);
    // The base URL already has a question mark, so none is inserted and the text is appended as it
    // stands: "u?x=1" plus "y=2".
    EXPECT_STREQ("u?x=1y=2", urls[0]);
    mvxlib_free_values(urls);
    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, server));
    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, plainServer));
    mvxlib_mvxlibentry_free(server);
    mvxlib_mvxlibentry_free(plainServer);
    mvxlib_mvxlibentry_free(facility);
    EXPECT_EQ(startCount, liveBlocks());
}

TEST_F(Registry, ProductDatabasesAndTheirRoles)
{
    EXPECT_EQ(0, mvxlib_create_korva_database(ld, nullptr, "Main", "dbhost", 5093));
    std::string out = slapd->tool(
        "ldapsearch -LLL -b dc=korva,dc=test '(mvxKORVADatabaseId=*)' "
        "mvxKORVADatabaseId cn");
    size_t a = out.find("mvxKORVADatabaseId: ");
    // Without this stop, npos + 20 would wrap round to 19 and substr would cut an unrelated piece
    // out of the output.
    ASSERT_NE(std::string::npos, a) << out;
    // 20 is the length of "mvxKORVADatabaseId: " with its space, and 36 that of the generated id.
    std::string id = out.substr(a + 20, 36);
    // Searching from a + 1 skips the first hit, so the same id must be printed a second time.
    EXPECT_NE(std::string::npos, out.find("mvxKORVADatabaseId: " + id, a + 1)) << out;
    EXPECT_NE(std::string::npos, out.find("cn: Main(5093@dbhost)")) << out;

    // The database id in the server's extra values is what links "repo-1" to the database, so the
    // details can be found through the server's id.
    char* extra[] = {const_cast<char*>(id.c_str()), nullptr};
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, "repo-1", extra);
    ASSERT_NE(nullptr, server);
    MVXLibEntry* details = mvxlib_get_database_details(ld, "repo-1");
    ASSERT_NE(nullptr, details) << ldapErrCode;
    mvxlib_mvxlibentry_free(details);
    EXPECT_EQ(nullptr, mvxlib_get_database_details(ld, "no-such-repo"));
    EXPECT_EQ(3033, mvxlib_create_korva_database(ld, id.c_str(), "Main", "dbhost", 5093));
    mvxlib_remove_object_entry(ld, server);
    mvxlib_mvxlibentry_free(server);
    EXPECT_EQ(startCount, liveBlocks());
}

TEST_F(Registry, PersonsAndGroupsByNameOrDN)
{
    slapd->tool("ldapadd",
                "dn: uid=ann,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\n"
                "objectClass: sarnovalPerson\nuid: ann\ncn: Ann\nsn: A\n\n"
                "dn: cn=devs,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\n"
                "objectClass: sarnovalGroup\ncn: devs\n"
                "uniqueMember: uid=ann,ou=People,dc=korva,dc=test\n\n"
                "dn: mvxRoleId=r1,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\n"
                "objectClass: sarnovalRole\nmvxRoleId: r1\nmvxKORVADatabaseId: db-9\n"
                "member: uid=ann,ou=People,dc=korva,dc=test\n\n");
    char* d[] = {const_cast<char*>("first"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "uid=ann", 1, 4, d));
    char* mail[] = {const_cast<char*>("ann@example.test"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "uid=ann,ou=People,dc=korva,dc=test", 0, 6, mail));
    // Operation 2 with null values deletes the whole attribute; the check for "mail:" below relies
    // on this.
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "(ann)", 2, 6, nullptr));
    char* g[] = {const_cast<char*>("grp"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "cn=devs,ou=Groups,dc=korva,dc=test", 1, 4, g));
    std::string out = slapd->tool(
        "ldapsearch -LLL -b dc=korva,dc=test '(|(uid=ann)(cn=devs))' "
        "description mail");
    EXPECT_NE(std::string::npos, out.find("description: first")) << out;
    EXPECT_NE(std::string::npos, out.find("description: grp")) << out;
    EXPECT_EQ(std::string::npos, out.find("mail:")) << out;

    char** roles = getRolesOfUser(mvx_ld, "uid=ann,ou=People,dc=korva,dc=test");
    ASSERT_NE(nullptr, roles);
    EXPECT_STREQ("mvxRoleId=r1,ou=roles,dc=korva,dc=test", roles[0]);
    mvxlib_free_values(roles);
    MVXLibEntry* e = nullptr;
    // The call gives 0 for an unknown group, which the conditional turns into the expected 1.
    // Since e starts null, the free below gets a defined pointer even if the call leaves it alone.
    EXPECT_EQ(1, group_dn_exists_in_tier2(mvx_ld, "cn=x", &e) == 0 ? 1 : 0);
    mvxlib_mvxlibentry_free(e);
    char* dn = getDNFromUid(mvx_ld, "ann", nullptr, nullptr);
    EXPECT_EQ("uid=ann,ou=People,dc=korva,dc=test", take(dn));
    // Used as a raw filter, "a*" would match ann; a null result shows that the star is taken
    // literally.
    EXPECT_EQ("<null>", take(getDNFromUid(mvx_ld, "a*", nullptr, nullptr)));
    EXPECT_EQ("cn=devs,ou=Groups,dc=korva,dc=test",
              take(getDNFromGroupCN(mvx_ld, "devs", nullptr)));
    EXPECT_EQ(startCount, liveBlocks());
}

}  // namespace
