// What slapd cannot be made to show, through a scripted peer in front of
// it: a root DSE listing neither search control, member lists in ranges,
// RADIUS and single sign-on operations, and the binds the library sends.

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "directory/qoj.h"
#include "support/fake_directory.h"
#include "support/qoj_text.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::FakeDirectory;
using korvatest::Slapd;

const char* kAnn =
    "dn: uid=ann,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nobjectClass: "
    "sarnovalPerson\nuid: ann\ncn: ann\nsn: A\nuserPassword: secret-ann\nmvxRadiusUserName: "
    "annr\n\n";

LDAP* open(Slapd& slapd, int port, MVXLibInfo** info)
{
    slapd.writeSettings();
    mechanism = -1;  // decided once per process
    return mvxlib_getsession_context("127.0.0.1", port, info, 0);
}

// A corporate session whose partition is served through the fake.
struct CorporateBehindFake {
    FakeDirectory fake;
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = nullptr;

    static Slapd::Options options(int port, Slapd::Options o)
    {
        o.mode = "1";
        o.partitionPort = port;
        return o;
    }
    explicit CorporateBehindFake(const FakeDirectory::Script& script,
                                 const Slapd::Options& o = Slapd::Options())
        : fake(0, script), slapd(options(fake.port(), o))
    {
        fake.setUpstream(slapd.port());
        ld = open(slapd, slapd.port(), &info);
    }
    ~CorporateBehindFake()
    {
        mvxlib_mvxlibinfo_free(info);
        mvxlib_unbind(ld);
    }
};

// A local session whose every request passes through the fake.
struct LocalBehindFake {
    FakeDirectory fake;
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = nullptr;

    explicit LocalBehindFake(const Slapd::Options& options)
        : fake(0, FakeDirectory::Script()), slapd(options)
    {
        fake.setUpstream(slapd.port());
        ld = open(slapd, fake.port(), &info);
    }
    ~LocalBehindFake()
    {
        mvxlib_mvxlibinfo_free(info);
        mvxlib_unbind(ld);
    }
};

TEST(Fake, ARootDseWithNeitherControl)
{
    FakeDirectory::Script script;
    script.rootDse = true;
    script.rootControls = {"1.2.3.4.5"};
    CorporateBehindFake c(script);
    ASSERT_NE(nullptr, c.ld);
    EXPECT_EQ(1, ldapErrCode);
    EXPECT_EQ(MVX_VLV, mechanism);
}

TEST(Fake, MembersReadInRanges)
{
    for (bool plainAnswersARange : {false, true}) {
        FakeDirectory::Script script;
        std::vector<std::string> members;
        for (int i = 0; i < 3200; ++i)
            members.push_back("uid=m" + std::to_string(i) + ",ou=People,dc=corp,dc=test");
        script.rangedMembers["cn=big,ou=groups,dc=corp,dc=test"] = members;
        script.rangeOnPlainRead = plainAnswersARange;
        CorporateBehindFake c(script);
        ASSERT_NE(nullptr, c.ld) << ldapErrCode;
        char** list =
            get_korva_dns_paging(corporate_admin_ld, "cn=big,ou=Groups,dc=corp,dc=test", "group");
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(3200, count_array_elements(list)) << plainAnswersARange;
        EXPECT_STREQ("uid=m3199,ou=People,dc=corp,dc=test", list[3199]);
        mvxlib_free_values(list);
    }
}

TEST(Fake, RadiusAndSingleSignOnOperations)
{
    Slapd::Options o;
    o.radius = true;
    o.extraLocal = kAnn;
    LocalBehindFake c(o);
    FakeDirectory& fake = c.fake;
    LDAP* ld = c.ld;
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    std::string radius = "1.3.6.1.4.1.32473.9.0.1000.1";
    struct Case {
        int code;
        int result;
    } cases[] = {{0, 0}, {2, 49}, {1, 3042}};
    for (const Case& c : cases) {
        fake.setExtended(radius, {c.code, ""});
        EXPECT_EQ(c.result, mvxlib_authenticate_radius_user(ld, "annr", "123456")) << c.code;
    }
    EXPECT_EQ(radius, fake.requests().back().oid);
    EXPECT_EQ("127.0.0.1:1812:radiussecret:annr:123456", fake.requests().back().value);
    char* text = nullptr;
    EXPECT_EQ(3042, mvxlib_get_last_error(nullptr, &text));
    EXPECT_EQ("Unable to connect to radius server\n", korvatest::take(text));

    fake.setExtended("1.3.6.1.4.1.32473.9.0.2000.1", {0, "token-1"});
    MVXSSOToken* token = mvxlib_get_sso_navigation_token(ld, "ann");
    ASSERT_NE(nullptr, token);
    EXPECT_STREQ("MVX_SSO_TOKEN", token->type);
    EXPECT_STREQ("token-1", token->value);
    fake.setExtended("1.3.6.1.4.1.32473.9.0.2000.2", {0, "uid=ann,ou=People,dc=korva,dc=test"});
    MVXLibEntry* user = nullptr;
    EXPECT_EQ(0, mvxlib_validate_sso_token(ld, token, &user));
    ASSERT_NE(nullptr, user);
    EXPECT_EQ((std::vector<std::string>{"ann"}), korvatest::vals(user, 3));
    mvxlib_mvxlibentry_free(user);
    EXPECT_EQ("token-1", fake.requests().back().value);
    fake.setExtended("1.3.6.1.4.1.32473.9.0.2000.2", {3000, ""});
    EXPECT_EQ(3030, mvxlib_validate_sso_token(ld, token, &user));
    mvxlib_mvxssotoken_free(token);
}

TEST(Fake, AnEmptyPasswordIsNeverSentEvenWhereBlankOnesAreAllowed)
{
    Slapd::Options o;
    o.partitionAllowsBlank = true;
    CorporateBehindFake c(FakeDirectory::Script(), o);
    LDAP* ld = c.ld;
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    ASSERT_EQ(1, PARTITION_INFO->allowsBlankPassword);
    EXPECT_EQ(3009, mvxlib_authenticate_user(ld, "carl", ""));
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "carl", "secret-carl"));
    int userBinds = 0;
    for (const FakeDirectory::Bind& b : c.fake.binds()) {
        EXPECT_EQ("SIMPLE", b.mechanism);
        if (b.dn == "uid=carl,ou=People,dc=corp,dc=test") {
            ++userBinds;
            EXPECT_EQ("secret-carl", b.credential);
        } else {
            EXPECT_EQ(Slapd::corpAdminDN(), b.dn);
        }
    }
    EXPECT_EQ(1, userBinds);
}

TEST(Fake, OperatingSystemAuthenticationInModeTwo)
{
    Slapd::Options o;
    o.mode = "2";
    o.extraLocal = kAnn;
    LocalBehindFake c(o);
    FakeDirectory& fake = c.fake;
    LDAP* ld = c.ld;
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    ASSERT_EQ(1, MVX_OS_AUTH);
    fake.setExtended("1.2.3.4", {0, ""});
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "ann", "os-secret"));
    EXPECT_EQ("ann:os-secret", fake.requests().back().value);
    fake.setExtended("1.2.3.4", {2, ""});
    EXPECT_EQ(49, mvxlib_authenticate_user(ld, "ann", "os-secret"));
    size_t sent = fake.requests().size();
    EXPECT_EQ(3009, mvxlib_authenticate_user(ld, "a:b", "os-secret"));
    EXPECT_EQ(3009, mvxlib_authenticate_user(ld, "ann", ""));
    EXPECT_EQ(sent, fake.requests().size());
}

// Corporate people dora and erin; the group team holds carl and dora.
const char* kTeam =
    "dn: uid=dora,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
    "uid: dora\ncn: Dora Corp\nsn: Corp\n\n"
    "dn: uid=erin,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
    "uid: erin\ncn: Erin Corp\nsn: Corp\n\n"
    "dn: cn=team,dc=corp,dc=test\nobjectClass: group\ncn: team\n"
    "member: uid=carl,ou=People,dc=corp,dc=test\n"
    "member: uid=dora,ou=People,dc=corp,dc=test\n\n";

// Every first "cn" a search yields.
std::vector<std::string> names(LDAP* ld, const char* filter, int type, int* code = nullptr,
                               std::function<void(size_t)> between = nullptr)
{
    LDAPMessage* res = nullptr;
    int rc = mvxlib_search_ext_s(ld, filter, type, &res);
    if (code) *code = rc;
    std::vector<std::string> out;
    MVXLibEntry* e = nullptr;
    for (LDAPMessage* cur = mvxlib_first_entry(ld, &e, res); cur && e;
         cur = mvxlib_next_entry(ld, &e, cur)) {
        std::vector<std::string> cn = korvatest::vals(e, 1);
        out.push_back(cn.empty() ? "?" : cn[0]);
        mvxlib_mvxlibentry_free(e);
        e = nullptr;
        if (between) between(out.size());
    }
    mvxlib_mvxmessage_free(res);
    return out;
}

// A partition server that drops every connection mid-walk: the member walk
// rebuilds the connections and reads the member again, and the user's own
// connection is bound again as that user, never as the administrator.
TEST(Fake, ADroppedPartitionIsRebuiltAndTheReadRepeated)
{
    Slapd::Options o;
    o.extraCorporate = kTeam;
    CorporateBehindFake c(FakeDirectory::Script(), o);
    LDAP* ld = c.ld;
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    const std::string carl = "uid=carl,ou=People,dc=corp,dc=test";
    ASSERT_EQ(0, mvxlib_authenticate_user(ld, "carl", "secret-carl"));
    auto userBinds = [&] {
        int n = 0;
        for (const FakeDirectory::Bind& b : c.fake.binds()) n += b.dn == carl;
        return n;
    };
    EXPECT_EQ(1, userBinds());
    int code = -1;
    EXPECT_EQ((std::vector<std::string>{"Carl Corp", "Dora Corp"}),
              names(ld, "team", 5005, &code, [&](size_t n) {
                  if (n == 1) c.fake.dropConnections();
              }));
    EXPECT_EQ(0, code);
    EXPECT_EQ(2, userBinds());
    EXPECT_EQ("dn:" + carl, korvatest::whoami(corporate_user_ld));
    EXPECT_EQ(std::string("dn:") + Slapd::corpAdminDN(), korvatest::whoami(corporate_admin_ld));
}

// A partition of the people of kTeam whose product people are the members
// of a meta group, its product groups those of team.
Slapd::Options metaGroups(const std::string& usersGroup)
{
    Slapd::Options o;
    o.extraCorporate = kTeam;
    o.searchBaseType = 2;
    o.partitionExtra =
        "qojPeopleSearchBaseSuffix: ou=People,dc=corp,dc=test\n"
        "qojGroupSearchBaseSuffix: dc=corp,dc=test\n"
        "qojKorvaGroupForUsers: " +
        usersGroup + "\nqojKorvaGroupForGroups: cn=team,dc=corp,dc=test\n";
    return o;
}

// A partition whose product people are the members of a meta group: "*"
// walks that group's DN list on the user's connection. Dropped mid-walk, it
// is rebuilt as the user and the walk goes on; when the user can no longer
// bind, the walk ends and the user is no longer authenticated.
TEST(Fake, AMetaGroupWalkOnTheUsersRebuiltConnection)
{
    CorporateBehindFake c(FakeDirectory::Script(), metaGroups("cn=team,dc=corp,dc=test"));
    LDAP* ld = c.ld;
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    ASSERT_EQ(0, mvxlib_authenticate_user(ld, "carl", "secret-carl"));
    // erin is a corporate person but no member of the meta group.
    int code = -1;
    EXPECT_TRUE(names(ld, "erin", 5001, &code).empty());
    EXPECT_EQ(32, code);
    std::vector<std::string> walked = names(ld, "*", 5001, nullptr, [&](size_t n) {
        if (n == 1) c.fake.dropConnections();
    });
    ASSERT_GE(walked.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"Carl Corp", "Dora Corp"}),
              std::vector<std::string>(walked.begin(), walked.begin() + 2));
    EXPECT_EQ("dn:uid=carl,ou=People,dc=corp,dc=test", korvatest::whoami(corporate_user_ld));

    // The password changes, then the server goes away in the middle of a walk.
    c.slapd.tool("ldapmodify",
                 "dn: uid=carl,ou=People,dc=corp,dc=test\nchangetype: modify\n"
                 "replace: userPassword\nuserPassword: changed-carl\n",
                 Slapd::corpAdminDN(), Slapd::corpAdminPassword());
    walked = names(ld, "*", 5001, nullptr, [&](size_t n) {
        if (n == 1) c.fake.dropConnections();
    });
    EXPECT_FALSE(std::count(walked.begin(), walked.end(), "Dora Corp")) << walked.size();
    EXPECT_EQ(0, user_authenticated);
    EXPECT_EQ(49, ldapErrCode);
}

// A meta-group partition whose users' group comes in ranges of one value:
// the connection lost at any read of the list is rebuilt, and the reads
// after it go on the new connection (the old handle is gone).
TEST(Fake, ARangedMetaGroupReadSurvivesALostConnectionAtEveryRead)
{
    FakeDirectory::Script script;
    script.rootDse = true;
    script.rootControls = {"1.2.840.113556.1.4.319"};
    script.rangedMembers["cn=big,ou=groups,dc=corp,dc=test"] = {
        "uid=carl,ou=People,dc=corp,dc=test", "uid=dora,ou=People,dc=corp,dc=test",
        "uid=erin,ou=People,dc=corp,dc=test"};
    script.rangeSize = 1;
    CorporateBehindFake c(script, metaGroups("cn=big,ou=Groups,dc=corp,dc=test"));
    ASSERT_NE(nullptr, c.ld) << ldapErrCode;
    ASSERT_EQ(MVX_PAGING, mechanism);
    // The plain read, then ranges 0-0, 1-1 and 2-*.
    for (int drop = 0; drop <= 4; ++drop) {
        c.fake.dropAtSearch("cn=big,ou=Groups,dc=corp,dc=test", drop);
        int code = -1;
        std::vector<std::string> walked = names(c.ld, "*", 5001, &code);
        EXPECT_EQ(0, code) << drop;
        ASSERT_GE(walked.size(), 3u) << drop;
        EXPECT_EQ((std::vector<std::string>{"Carl Corp", "Dora Corp", "Erin Corp"}),
                  std::vector<std::string>(walked.begin(), walked.begin() + 3))
            << drop;
    }
}

// The groups of a user from the meta-schema entry: the connection lost at
// the read of the user's own entry is rebuilt, and the groups are searched
// on the new connection.
TEST(Fake, MetaSchemaGroupsOfAUserAfterALostConnection)
{
    Slapd::Options o;
    o.extraCorporate = std::string(kTeam) +
                       "dn: uid=fay,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
                       "uid: fay\ncn: Fay Corp\nsn: Corp\ndepartmentNumber: team\n\n";
    o.extraLocal = korvatest::userGroupsMetaSchema("departmentNumber");
    o.partitionExtra = "qojPartitionIsMetaSchemaConfigured: 1\n";
    CorporateBehindFake c(FakeDirectory::Script(), o);
    ASSERT_NE(nullptr, c.ld) << ldapErrCode;
    for (int drop = 0; drop <= 1; ++drop) {
        c.fake.dropAtSearch("uid=fay,ou=People,dc=corp,dc=test", drop);
        int code = -1;
        EXPECT_EQ((std::vector<std::string>{"team"}), names(c.ld, "uid=fay", 5003, &code)) << drop;
        EXPECT_EQ(0, code) << drop;
    }
}

// A database that requires the system login: a user at another login is
// refused before any bind, so a wrong password there counts for nothing.
TEST(Fake, TheSystemLoginIsCheckedBeforeAnyBind)
{
    Slapd::Options o;
    o.extraLocal = std::string(kAnn) + korvatest::productDatabase(
                                           8, "sys", "mvxSystemLogin2FactorAuthenticationRequired");
    LocalBehindFake c(o);
    ASSERT_NE(nullptr, c.ld) << ldapErrCode;
    const std::string ann = "uid=ann,ou=People,dc=korva,dc=test";
    for (const char* password : {"secret-ann", "wrong"})
        EXPECT_EQ(49, mvxlib_authenticate_database_user(c.ld, "ann", password, "repo-8"))
            << password;
    for (const FakeDirectory::Bind& b : c.fake.binds()) EXPECT_NE(ann, b.dn);
    std::string out = c.slapd.tool("ldapsearch -LLL -b " + ann +
                                   " -s base '(objectclass=*)' "
                                   "pwdFailureTime");
    EXPECT_EQ(std::string::npos, out.find("pwdFailureTime")) << out;
    // Without the requirement the same user binds.
    EXPECT_EQ(0, mvxlib_authenticate_user(c.ld, "ann", "secret-ann"));
    bool bound = false;
    for (const FakeDirectory::Bind& b : c.fake.binds()) bound = bound || b.dn == ann;
    EXPECT_TRUE(bound);
}

}  // namespace
