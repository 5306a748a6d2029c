// Password change under the product's syntax policy and the directory's own
// policy, against a private slapd with the ppolicy overlay.

#include <gtest/gtest.h>
#include <string>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/session_suite.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;
using korvatest::vals;

// The password is derived from the uid: person("may", "") gets "secret-may", which is the old
// password the tests pass. A non-empty extra must end in its own newline, because the newline
// added after it is the blank line that closes the LDIF record.
std::string person(const std::string& uid, const std::string& extra)
{
    return "dn: uid=" + uid + ",ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\n" +
           "objectClass: sarnovalPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuserPassword: secret-" + uid + "\n" + extra + "\n";
}

// The policy entry starts with pwdchecksyntax at 0, so its limits lie dormant. That is why
// "brand-new-1", with one digit against a minimum of two, is accepted for wasReset.
struct PasswordConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.extraLocal = person("may", "mvxChangePassword: on\n") + person("mayNot", "") +
                       person("wasReset", "mvxPasswordMustChange: on\n") +
                       person("syntax", "mvxChangePassword: on\n") +
                       "dn: cn=Password Policy,dc=korva,dc=test\nobjectClass: mvxPasswordPolicy\n"
                       "cn: Password Policy\npwdchecksyntax: 0\nmvxpasswordminnumbers: 2\n"
                       "mvxpasswordminsymbols: 1\nmvxpasswordmaxrepeatedchars: 2\n"
                       "mvxpasswordMinDiffChars: 3\n\n";
        return o;
    }
};
class Password : public korvatest::SessionSuite<PasswordConfig> {
protected:
    // Replaces just the switch and leaves the configured limits alone. The argument is pasted into
    // the LDIF as text, so it must be a non-null "0" or "1".
    void syntaxChecks(const char* on)
    {
        slapd->tool("ldapmodify", std::string("dn: cn=Password Policy,dc=korva,dc=test\n") +
                                      "changetype: modify\nreplace: pwdchecksyntax\n"
                                      "pwdchecksyntax: " +
                                      on + "\n");
    }
};

TEST_F(Password, WhoMayChangeIt)
{
    EXPECT_EQ(1, mvxlib_can_user_change_password(ld, "may"));
    EXPECT_EQ(0, mvxlib_can_user_change_password(ld, "mayNot"));
    EXPECT_EQ(3007, mvxlib_can_user_change_password(nullptr, "may"));
    // The old password is right here, so 3022 comes from the missing mvxChangePassword and not
    // from a failed login.
    EXPECT_EQ(3022, mvxlib_change_user_password(ld, "mayNot", "secret-mayNot", "fresh-pass1"));
    // 49 is LDAP's own code for invalid credentials, passed through unchanged, unlike the
    // library's codes in the 3000s.
    EXPECT_EQ(49, mvxlib_change_user_password(ld, "may", "wrong", "fresh-pass1"));
    EXPECT_EQ(3009, mvxlib_change_user_password(ld, "may", "secret-may", ""));
    EXPECT_EQ(3009, mvxlib_change_user_password(ld, "may", nullptr, "fresh-pass1"));
    EXPECT_EQ(3007, mvxlib_change_user_password(nullptr, "may", "secret-may", "fresh-pass1"));
}

TEST_F(Password, AResetUserChangesItAndTheFlagGoesOff)
{
    // wasReset has no mvxChangePassword, yet succeeds where mayNot got 3022: the must-change flag
    // is enough to allow the change.
    EXPECT_EQ(0, mvxlib_change_user_password(ld, "wasReset", "secret-wasReset", "brand-new-1"));
    std::string out = slapd->tool(
        "ldapsearch -LLL -b uid=wasReset,ou=People,dc=korva,dc=test -s base mvxPasswordMustChange "
        "userPassword");
    EXPECT_NE(std::string::npos, out.find("mvxPasswordMustChange: off")) << out;
    // A double colon marks a base64 value in LDIF. The six bytes of the scheme name fill exactly
    // eight base64 characters, so this prefix does not depend on the hash behind it.
    EXPECT_NE(std::string::npos, out.find("userPassword:: e1NTSEF9")) << out;  // "{SSHA}"
    EXPECT_EQ(0, mvxlib_authenticate_user(ld, "wasReset", "brand-new-1"));
    EXPECT_EQ(49, mvxlib_authenticate_user(ld, "wasReset", "secret-wasReset"));
}

TEST_F(Password, TheDirectoryRefusesShortAndOldPasswords)
{
    EXPECT_EQ(3021, mvxlib_change_user_password(ld, "may", "secret-may", "abc"));
    EXPECT_EQ(3015, mvxlib_change_user_password(ld, "may", "secret-may", "secret-may"));
    // The accepted change comes last because it replaces "secret-may", which the refusals above
    // need as a valid old password.
    EXPECT_EQ(0, mvxlib_change_user_password(ld, "may", "secret-may", "another-1"));
}

TEST_F(Password, TheProductsSyntaxPolicy)
{
    syntaxChecks("1");
    struct Case {
        const char* password;
        int code;
    } cases[] = {
        {"abcdef-1", 3036},  // one digit of two
        {"abcdef12", 3037},  // no symbol
        {"a1b2a-a9", 3016},  // "a" three times, never twice in a row
        {"a1a1-1a", 3016},   // "1" three times
    };
    // Every case is refused, so "secret-syntax" stays the right old password for the whole loop
    // and for the calls after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, mvxlib_change_user_password(ld, "syntax", "secret-syntax", c.password))
            << c.password;
    }
    // Two different characters only: refused; three, each used twice: passes
    // the product's checks (and then the directory's).
    slapd->tool("ldapmodify",
                "dn: cn=Password Policy,dc=korva,dc=test\nchangetype: modify\n"
                "replace: mvxpasswordminnumbers\nmvxpasswordminnumbers: 0\n-\n"
                "replace: mvxpasswordminsymbols\nmvxpasswordminsymbols: 0\n");
    // Neither password has a digit or a symbol, so both minimums had to drop to 0 first, or these
    // rules would refuse them before the count of different characters mattered.
    EXPECT_EQ(3017, mvxlib_change_user_password(ld, "syntax", "secret-syntax", "aabb"));
    EXPECT_EQ(0, mvxlib_change_user_password(ld, "syntax", "secret-syntax", "aabbcc"));
    syntaxChecks("0");
}

TEST_F(Password, PolicyAsAnEntry)
{
    MVXLibEntry* e = mvxlib_get_password_policy(ld);
    // Stops the test on null, before vals reads the entry, and prints the library's error code.
    ASSERT_NE(nullptr, e) << ldapErrCode;
    EXPECT_EQ((std::vector<std::string>{"2"}), vals(e, 42));
    EXPECT_EQ((std::vector<std::string>{"6"}), vals(e, 43));
    EXPECT_EQ((std::vector<std::string>{"3"}), vals(e, 45));
    EXPECT_EQ((std::vector<std::string>{"3"}), vals(e, 46));
    EXPECT_EQ((std::vector<std::string>{"TRUE"}), vals(e, 51));
    mvxlib_mvxlibentry_free(e);
    EXPECT_EQ(nullptr, mvxlib_get_password_policy(nullptr));
}

}  // namespace
