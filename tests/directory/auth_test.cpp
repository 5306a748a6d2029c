// Checking users' credentials against a private slapd with its password
// policy overlay: right and wrong passwords, expiry, inactive and
// reset users, corporate users with the local fallback, database users.

#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/session_suite.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;

std::string person(const std::string& uid, const std::string& extra = "")
{
    return "dn: uid=" + uid + ",ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\n" +
           "objectClass: sarnovalPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuserPassword: secret-" + uid + "\n" + extra + "\n";
}

std::string loginName()
{
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "nobody";
}

std::string users()
{
    return person("ann") + person("old", "pwdChangedTime: 20000101000000Z\n") +
           person("soon", "pwdChangedTime: " + Slapd::generalizedTime(-7 * 86400 - 43200) + "\n") +
           person("gone") + person("reset", "mvxPasswordMustChange: on\n") +
           person("db", "mvxRadius2FactorAuthenticationRequired: 1\nmvxRadiusUserName: dbr\n") +
           "dn: cn=Inactive User,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\n"
           "objectClass: sarnovalRole\ncn: Inactive User\nmember: "
           "uid=gone,ou=People,dc=korva,dc=test\n\n" +
           korvatest::productDatabase(7, "main", "mvxRadius2FactorAuthenticationRequired") +
           korvatest::productDatabase(8, "sys", "mvxSystemLogin2FactorAuthenticationRequired") +
           person("sys", "mvxOSPosixUserName: " + loginName() + "\n") +
           // Found first by the name "twin", at this login; the entry that
           // binds as twin is at another.
           "dn: uid=twin0,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\n"
           "objectClass: sarnovalPerson\nuid: twin0\ncn: twin\nsn: twin\nmvxOSPosixUserName: " +
           loginName() + "\n\n" + person("twin", "mvxOSPosixUserName: someone-else\n");
}

struct StandaloneConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.extraLocal = users();
        o.radius = true;
        return o;
    }
};
class Standalone : public korvatest::SessionSuite<StandaloneConfig> {};

TEST_F(Standalone, PasswordsAndPolicy)
{
    struct Case {
        const char* user;
        const char* password;
        int code;
    } cases[] = {
        {"ann", "secret-ann", 0},        {"ann", "wrong", 49},        {"ann", "", 3009},
        {"ann", nullptr, 3009},          {"old", "secret-old", 3014}, {"gone", "secret-gone", 3012},
        {"reset", "secret-reset", 3013}, {"nobody", "x", 49},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, mvxlib_authenticate_user(ld, c.user, c.password))
            << c.user << " " << (c.password ? c.password : "NULL");
        EXPECT_EQ(c.code, ldapErrCode);
    }
    EXPECT_EQ(3007, mvxlib_authenticate_user(nullptr, "ann", "secret-ann"));
}

TEST_F(Standalone, DaysUntilThePasswordExpires)
{
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "soon", "secret-soon"));
    EXPECT_EQ(2, mvxlib_get_password_expiry_time(ld));
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "ann", "secret-ann"));
    EXPECT_EQ(-1, mvxlib_get_password_expiry_time(nullptr));
    char* rdn = mvxlib_get_user_rdn(ld);
    EXPECT_EQ("uid", korvatest::take(rdn));
}

TEST_F(Standalone, DatabaseUserAndRadius)
{
    EXPECT_EQ(3043, mvxlib_authenticate_database_user(ld, "db", "secret-db", "repo-7"));
    EXPECT_EQ(0, mvxlib_authenticate_database_user(ld, "ann", "secret-ann", "repo-7"));
    EXPECT_EQ(49, mvxlib_authenticate_database_user(ld, "ann", "wrong", "repo-7"));
    EXPECT_EQ(32, mvxlib_authenticate_database_user(ld, "nobody", "x", "repo-7"));
    // The system login must be the user's own POSIX name.
    EXPECT_EQ(0, mvxlib_authenticate_database_user(ld, "sys", "secret-sys", "repo-8"));
    EXPECT_EQ(49, mvxlib_authenticate_database_user(ld, "ann", "secret-ann", "repo-8"));
    // The login is checked again on the entry that was bound.
    EXPECT_EQ(49, mvxlib_authenticate_database_user(ld, "twin", "secret-twin", "repo-8"));
    // The cached user of the last check has no RADIUS name.
    char* text = nullptr;
    EXPECT_EQ(3042, mvxlib_authenticate_radius_user(ld, nullptr, "123456"));
    EXPECT_EQ(3042, mvxlib_get_last_error(nullptr, &text));
    EXPECT_EQ("Radius user name not present\n", korvatest::take(text));
    EXPECT_EQ(3009, mvxlib_authenticate_radius_user(ld, "a:b", "123456"));
    EXPECT_EQ(3009, mvxlib_authenticate_radius_user(ld, "dbr", ""));
    // slapd knows no RADIUS operation: it answers 2, a refusal.
    EXPECT_EQ(49, mvxlib_authenticate_radius_user(ld, "dbr", "123456"));
}

TEST_F(Standalone, SingleSignOnTokens)
{
    MVXSSOToken* bad = mvxlib_create_sso_token("OTHER", "v");
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(3031, ldapErrCode);
    MVXSSOToken fake = {const_cast<char*>("OTHER"), const_cast<char*>("v")};
    MVXLibEntry* user = nullptr;
    EXPECT_EQ(3031, mvxlib_validate_sso_token(ld, &fake, &user));
    MVXSSOToken* t = mvxlib_create_sso_token("MVX_SSO_TOKEN", "v");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(3032, mvxlib_validate_sso_token(ld, t, &user));
    mvxlib_mvxssotoken_free(t);
    EXPECT_EQ(nullptr, mvxlib_get_sso_navigation_token(ld, "nobody"));
}

struct CorporateConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.mode = "1";
        o.extraLocal = users();
        return o;
    }
};
class Corporate : public korvatest::SessionSuite<CorporateConfig> {};

TEST_F(Corporate, CorporateUsersAndTheLocalFallback)
{
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "carl", "secret-carl"));
    EXPECT_EQ(1, user_authenticated);
    EXPECT_NE(corporate_admin_ld, corporate_user_ld);
    // A wrong corporate password: 49 and no fallback.
    EXPECT_EQ(49, mvxlib_authenticate_user(ld, "carl", "wrong"));
    // A product-only user: through the local directory.
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "ann", "secret-ann"));
    EXPECT_EQ(corporate_admin_ld, corporate_user_ld);
    EXPECT_EQ(1, MVX_OPERATION_MODE);
    EXPECT_EQ(MVX_PAGING, mechanism);
    EXPECT_EQ(3009, mvxlib_authenticate_user(ld, "carl", ""));
    char* rdn = mvxlib_get_user_rdn(ld);
    EXPECT_EQ("uid", korvatest::take(rdn));
    // The administrator connection still works as the administrator.
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
}

// A corporate user's connection rebuilt after the directory went away binds
// again as that user; when that bind fails the user is no longer
// authenticated, and no connection of the administrator's becomes the user's.
TEST(CorporateRebuild, TheUserConnectionBindsAgainAsTheUserOrNotAtAll)
{
    Slapd::Options o;
    o.mode = "1";
    korvatest::SharedSession s;
    s.open(o);
    ASSERT_NE(nullptr, s.ld) << ldapErrCode;
    const std::string carl = "dn:uid=carl,ou=People,dc=corp,dc=test";
    const std::string admin = std::string("dn:") + Slapd::corpAdminDN();
    ASSERT_EQ(0, mvxlib_authenticate_user(s.ld, "carl", "secret-carl"));
    EXPECT_EQ(carl, korvatest::whoami(corporate_user_ld));

    ASSERT_TRUE(s.slapd->restart());
    EXPECT_EQ(3040, mvxlib_get_connection_status(s.ld));
    EXPECT_EQ(1, user_authenticated);
    EXPECT_NE(corporate_admin_ld, corporate_user_ld);
    EXPECT_EQ(carl, korvatest::whoami(corporate_user_ld));
    EXPECT_EQ(admin, korvatest::whoami(corporate_admin_ld));
    // The status check left the user's connection the user's.
    EXPECT_EQ(3040, mvxlib_get_connection_status(s.ld));
    EXPECT_EQ(carl, korvatest::whoami(corporate_user_ld));
    LDAPMessage* res = nullptr;
    EXPECT_EQ(0, mvxlib_search_ext_s(s.ld, "carl", MVX_PEOPLE_SEARCH, &res));
    mvxlib_mvxmessage_free(res);
    EXPECT_EQ(carl, korvatest::whoami(corporate_user_ld));

    // The password changes while the directory is away: the rebuilt
    // connection cannot bind as the user, and the call says why.
    s.slapd->tool("ldapmodify",
                  "dn: uid=carl,ou=People,dc=corp,dc=test\nchangetype: modify\n"
                  "replace: userPassword\nuserPassword: changed-carl\n",
                  Slapd::corpAdminDN(), Slapd::corpAdminPassword());
    ASSERT_TRUE(s.slapd->restart());
    EXPECT_EQ(49, mvxlib_get_connection_status(s.ld));
    EXPECT_EQ(0, user_authenticated);
    EXPECT_EQ(nullptr, corporate_user_ld);
    EXPECT_EQ(nullptr, _pwd);
    EXPECT_EQ(admin, korvatest::whoami(corporate_admin_ld));
    EXPECT_EQ(0, mvxlib_authenticate_user(s.ld, "carl", "changed-carl"));
    EXPECT_EQ(carl, korvatest::whoami(corporate_user_ld));
    s.close();
}

}  // namespace
