// The library's pure parts: filters and escapes, parsers, name-to-id
// mapping, deciphering, MD5 and UUIDs, the handshake.

#include <gtest/gtest.h>
#include <set>
#include <string>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::take;

// Each test starts from the same library globals, set by plain assignment, and the expected names
// depend on them: a user DN ends in the people base, a group DN in the root suffix. Nothing puts
// the old values back, so tests run later in the same process see these too.
class StandaloneNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        MVX_OPERATION_MODE = 0;
        MVX_GROUP_SRCH_BASE = "dc=korva,dc=test";
        MVXLIB_ROOT_SUFFIX = "dc=korva,dc=test";
        MVX_PEOPLE_SRCH_BASE = "ou=People,dc=korva,dc=test";
    }
};

// The rows pin down the two readings of a text. Without "=" it is a plain value, set against both
// cn and uid for type 5001, with its parentheses escaped but its star kept as a wildcard. With "="
// it goes in as an expression, gaining only the outer parentheses it lacks. A null text leaves
// just the object class part.
TEST_F(StandaloneNames, FiltersFromPlainValuesAndExpressions)
{
    struct Case {
        const char* text;
        int type;
        const char* filter;
    } cases[] = {
        {"ann", 5001, "(&(|(cn=ann)(uid=ann))(objectClass=person))"},
        {"uid=ann", 5001, "(&(uid=ann)(objectClass=person))"},
        {"(uid=ann", 5001, "(&(uid=ann)(objectClass=person))"},
        {"a*", 5001, "(&(|(cn=a*)(uid=a*))(objectClass=person))"},
        {"x)(cn=*", 5001, "(&x)(cn=*(objectClass=person))"},  // holds "=": the caller's own
        {"x)(y*", 5001, "(&(|(cn=x\\29\\28y*)(uid=x\\29\\28y*))(objectClass=person))"},
        {"dev*", 5002,
         "(&(cn=dev*)(& "
         "(!(mvxCorporateDN=*))(|(objectClass=group)(objectClass=groupOfUniqueNames))))"},
        {nullptr, 5001, "(objectClass=person)"},
    };
    for (const Case& c : cases) {
        char* f = nullptr;
        EXPECT_EQ(0, _setFilter(c.text, c.type, &f));
        // Filters are compared as text, so reordering equivalent terms in the library would fail
        // here.
        EXPECT_EQ(c.filter, take(f)) << (c.text ? c.text : "NULL");
    }
    char* f = nullptr;
    set_standalone_group_search_filter("dev*", &f);
    EXPECT_EQ("(&(objectClass=groupOfUniqueNames)(cn=dev*)(!(mvxCorporateDN=*)))", take(f));
    // For the same type 5001, the paging form matches a plain value on cn alone and also shuts out
    // computers and contacts.
    _setFilterPaging("ann", 5001, &f);
    EXPECT_EQ("(&(!(objectclass=computer))(!(objectclass=contact))(|(cn=ann))(objectClass=person))",
              take(f));
}

TEST_F(StandaloneNames, EscapesForFiltersAndNames)
{
    // Here the star is escaped too, unlike in _setFilter above. Each special character turns into
    // a backslash and its hex code: "*" is 2a, "(" is 28, ")" is 29 and the backslash itself is
    // 5c.
    EXPECT_EQ("a\\2a\\28b\\29\\5cc", take(qoj_escape_filter_value("a*(b)\\c")));
    // Blanks need a backslash only at the two ends of a value; the inner blank of "Smith, Ann"
    // below stays bare.
    EXPECT_EQ("\\ a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h\\=i\\ ",
              take(qoj_escape_dn_value(" a,b+c\"d\\e<f>g;h=i ")));
    // "#" is special only as the first character, so the last one stays as it is.
    EXPECT_EQ("\\#x#", take(qoj_escape_dn_value("#x#")));
    EXPECT_EQ("uid=Smith\\, Ann,ou=People,dc=korva,dc=test",
              take(mvxlib_get_user_dn("Smith, Ann")));
    EXPECT_EQ("cn=a\\=b,ou=Groups,dc=korva,dc=test", take(get_standalone_groupDN_from_cn("a=b")));
    EXPECT_EQ("cn=x\\5c,dc=y", take(dn_contains_backslash("cn=x\\,dc=y")));
}

TEST_F(StandaloneNames, TakingTextsApart)
{
    char* attr = nullptr;
    EXPECT_EQ("ann", take(getUIDFromFilter("(uid=ann", &attr)));
    EXPECT_EQ("uid", take(attr));
    // Reset first, so that the null check after the next call shows that a filter without "=" sets
    // no attribute name, and doesn't see the earlier pointer.
    attr = nullptr;
    EXPECT_EQ("ann", take(getUIDFromFilter("(ann)", &attr)));
    EXPECT_EQ(nullptr, attr);
    EXPECT_EQ("dev", take(getGroupCN("(&(uid=ann)(groupCN=dev))")));
    // A bare cn is not accepted in place of groupCN, and the next line shows the name without "="
    // giving an empty text instead.
    EXPECT_EQ("<null>", take(getGroupCN("(&(uid=ann)(cn=dev))")));
    EXPECT_EQ("", take(getGroupCN("groupCN")));
    EXPECT_EQ("uid=ann", take(remove_paranthesis_from_string("(uid=ann)")));
    // One pair of parentheses comes off per call, not every nested pair.
    EXPECT_EQ("(a)", take(remove_paranthesis_from_string("((a))")));
    // The suffix set by the fixture is matched despite other letter case and blanks after commas;
    // a lone "uid=ann" lacks it and is refused.
    EXPECT_EQ(1, string_is_dn("uid=ann, ou=People, DC=Korva, dc=test"));
    EXPECT_EQ(0, string_is_dn("uid=ann"));
    char* norm = nullptr;
    EXPECT_EQ(0, is_filter_ldap_complaint("ann", &norm));
    EXPECT_EQ(1, is_filter_ldap_complaint("uid=ann", &norm));
    EXPECT_EQ("(uid=ann)", take(norm));
    // Zero has no digits for this function, so it gives an empty text and not "0".
    EXPECT_EQ("", take(mvxlib_utils_itoa(0)));
    EXPECT_EQ("1207", take(mvxlib_utils_itoa(1207)));
    EXPECT_EQ(0, mvxlib_utils_num_digits(-5));
    EXPECT_EQ(4, mvxlib_utils_num_digits(1207));
}

// Lookup ignores letter case, and several names may share an id: member and uniqueMember are both
// 10. The way back from an id therefore can't restore every name.
TEST(AttributeIds, NamesMapToIdsAndBack)
{
    struct Case {
        const char* name;
        uint32_t id;
    } cases[] = {{"telephoneNumber", 5},
                 {"TELEPHONENUMBER", 5},
                 {"Mail", 6},
                 {"entryDN", 0},
                 {"facsimileTelephoneNumber", 7},
                 {"uniqueMember", 10},
                 {"member", 10},
                 {"pwdLockout", 51},
                 {"street", 48},
                 {"mvxKORVAGroupId", 11},
                 {"qojEndRuleValue", 102},
                 {"mvxPortNumber", 126},
                 {"noSuchThing", 0xffffffffu}};
    for (const Case& c : cases) EXPECT_EQ(c.id, getMappedAttrId(c.name)) << c.name;
    // A null name gives 3009, distinct from the all-ones value for an unknown name, so callers
    // have two results to test for.
    EXPECT_EQ(3009u, getMappedAttrId(nullptr));
    EXPECT_EQ("<null>", take(getAttrNameFromID(3)));
    EXPECT_EQ("mvxBaseURL", take(getAttrNameFromID(30)));
    EXPECT_EQ("qojRelationshipMarkedForDelete", take(getAttrNameFromID(114)));
    EXPECT_EQ("<null>", take(getAttrNameFromID(100)));
}

TEST(Decipher, StoredSecretsAndMalformedTexts)
{
    EXPECT_EQ("corpsecret", take(decrypt(korvatest::Slapd::encipher("corpsecret").c_str())));
    // Kept as a well-formed text to alter below: everything up to the comma stays, "1)" replaces
    // the second number, and the rest follows. A text such as "(7,33)4" would become "(7,1)4".
    std::string good = korvatest::Slapd::encipher("x");
    std::string tooLong = korvatest::Slapd::encipher(std::string(33, 'a'));
    const char* bad[] = {"",          "plain",        "(1-2,3", "(,)", "(abc,def)1:2",
                         "(1--2,3)4", tooLong.c_str()};
    for (const char* b : bad) EXPECT_EQ(nullptr, decrypt(b)) << b;
    // A modulus below 2 for the secret: nothing.
    std::string one = good.substr(0, good.find(',') + 1) + "1)" + good.substr(good.find(')') + 1);
    EXPECT_EQ(nullptr, decrypt(one.c_str()));
    // With tooLong above, this fixes the limit from both sides: 32 characters are deciphered
    // whole, 33 give null.
    EXPECT_EQ(32u, take(decrypt(korvatest::Slapd::encipher(std::string(32, 'b')).c_str())).size());
}

// Runs the whole init, update, final sequence on a fresh context and returns the 16 digest bytes
// as 32 lowercase hex digits.
std::string md5(const std::string& s)
{
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    unsigned char d[16];
    MD5Final(d, &c);
    char hex[33];
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // lands in hex[32], hence 33 bytes.
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(Md5, Rfc1321Suite)
{
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5(""));
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", md5("a"));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5("abc"));
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", md5("message digest"));
    EXPECT_EQ("c3fcd3d76192e4007dfb496cca67e13b", md5("abcdefghijklmnopqrstuvwxyz"));
    // These 62 bytes leave no room in a 64-byte block for the padding and length, so a second
    // block is needed. The 80-byte text below crosses a block boundary with its data.
    EXPECT_EQ("d174ab98d277d9f5a5611c2c9f419d9f",
              md5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
              md5("1234567890123456789012345678901234567890123456789012345678901234567890123456789"
                  "0"));
}

TEST(Uuid, FormAndUniqueness)
{
    std::set<std::string> seen;
    std::string node;
    for (int i = 0; i < 3000; ++i) {
        std::string u = take(mvxlib_create_guid());
        // Stops the test on a wrong length, because the fixed positions read below need all 36
        // characters.
        ASSERT_EQ(36u, u.size());
        EXPECT_EQ('-', u[8]);
        EXPECT_EQ('-', u[13]);
        EXPECT_EQ('-', u[18]);
        EXPECT_EQ('-', u[23]);
        EXPECT_EQ('1', u[14]);
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        // Timestamps never repeat: the time fields alone differ.
        EXPECT_TRUE(seen.insert(u.substr(0, 18)).second) << u;
        // The node is the last twelve digits and must stay the same in every round, so uniqueness
        // can't come from it.
        if (node.empty()) node = u.substr(24);
        EXPECT_EQ(node, u.substr(24));
    }
    // The lowest bit of the first node byte is the multicast bit, set when the node isn't a real
    // hardware address. A first byte of a3, for example, is 163, which is odd.
    EXPECT_EQ(1, std::stoi(node.substr(0, 2), nullptr, 16) & 1);
}

// An init call without an answer hands out a challenge and returns 3011; a second call with the
// answer made by clientResponse returns 0. Everything else tried here ends in 3009.
TEST(Handshake, ChallengeAnswerAndRefusals)
{
    char* challenge = nullptr;
    EXPECT_EQ(3009, mvxlib_init(nullptr, nullptr));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(3011, mvxlib_init(&challenge, nullptr));
        char* answer = clientResponse(challenge);
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(0, mvxlib_init(nullptr, answer)) << challenge << " " << answer;
        std::string mangled = answer;
        // Changes the second character to a different digit every time: 4 becomes 5, and 9 goes to
        // 1 so that it stays a digit.
        mangled[1] = mangled[1] == '9' ? '1' : static_cast<char>(mangled[1] + 1);
        EXPECT_EQ(3009, mvxlib_init(nullptr, mangled.c_str()));
        mvxlib_memfree(answer);
        mvxlib_memfree(challenge);
    }
    const char* bad[] = {"", "0123", "x", "31a31234", "3123", "212x5"};
    for (const char* b : bad) EXPECT_EQ(3009, mvxlib_init(nullptr, b)) << b;
    for (int s = 0; s < 10; ++s) {
        // Zero and the largest 32-bit int are the ends of the input range; an overflow inside the
        // transform could show up as a result that isn't positive.
        EXPECT_GT(mvxlib_challenge_transform(s, 0), 0);
        EXPECT_GT(mvxlib_challenge_transform(s, 2147483647), 0);
    }
    char* text = nullptr;
    EXPECT_EQ(3009, mvxlib_get_last_error(nullptr, &text));
    EXPECT_EQ("Invalid input", take(text));
}

// The group DN list keeps its order, drops only the node asked for (the
// first of equal ones), and is empty after clearing, its copies released.
TEST(GroupDNList, AppendDeleteAndClear)
{
    // The count is compared with its starting value, not with zero, so allocations still held from
    // earlier tests don't matter.
    int before = _memCnt;
    for (const char* dn : {"cn=a", "cn=b", "cn=a", "cn=c"})
        ASSERT_NE(nullptr, append_to_groupDN_list(dn));
    EXPECT_EQ(nullptr, append_to_groupDN_list(nullptr));
    EXPECT_EQ(1, delete_from_linked_list("cn=a"));
    EXPECT_EQ(0, delete_from_linked_list("cn=x"));
    std::vector<std::string> left;
    for (GROUP_DN_NODE* n = get_head_of_list(); n; n = n->next) left.push_back(n->dn);
    EXPECT_EQ((std::vector<std::string>{"cn=b", "cn=a", "cn=c"}), left);
    clear_group_dn_list();
    EXPECT_EQ(nullptr, get_head_of_list());
    EXPECT_EQ(before, _memCnt);
}

}  // namespace
