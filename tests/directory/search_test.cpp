// People, group, membership and member searches with their cursors, in a
// standalone directory and through a corporate partition with local shadows.

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <vector>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/session_suite.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;
using korvatest::vals;

// The data is shaped for the expectations further down. Ann holds roles r1 and r2, but r1 alone
// names a database. Of the Windows entries, ann-pc carries ann's id u-ann, while the id u-lost on
// lost-pc belongs to no person here. Groups literally named "*" and "qa cn=ops" exercise escaping,
// and andy is in both. Team contains inner, and inner contains inner2, so p6 sits two levels below
// team. A new person, role or group that fits one of the patterns used below changes the expected
// lists.
const char* kPeople =
    "dn: uid=ann,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nobjectClass: "
    "sarnovalPerson\n"
    "uid: ann\ncn: Ann\nsn: A\nmvxKORVAUserId: u-ann\n\n"
    "dn: uid=andy,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: andy\ncn: Andy\nsn: "
    "B\n\n"
    "dn: uid=bob,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: "
    "C\n\n"
    "dn: uid=p3,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: p3\ncn: p3\nsn: p\n\n"
    "dn: uid=p4,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: p4\ncn: p4\nsn: p\n\n"
    "dn: uid=p5,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: p5\ncn: p5\nsn: p\n\n"
    "dn: uid=p6,ou=People,dc=korva,dc=test\nobjectClass: inetOrgPerson\nuid: p6\ncn: p6\nsn: p\n\n"
    "dn: mvxRoleId=r1,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\nobjectClass: "
    "sarnovalRole\nmvxRoleId: r1\nmvxKORVADatabaseId: db-1\nmember: "
    "uid=ann,ou=People,dc=korva,dc=test\n\n"
    "dn: mvxRoleId=r2,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\nobjectClass: "
    "sarnovalRole\nmvxRoleId: r2\nmember: uid=ann,ou=People,dc=korva,dc=test\n\n"
    "dn: ou=Windows User System Information,dc=korva,dc=test\nobjectClass: organizationalUnit\n"
    "ou: Windows User System Information\n\n"
    "dn: cn=ann-pc,ou=Windows User System Information,dc=korva,dc=test\n"
    "objectClass: mvxWindowsUserInformation\ncn: ann-pc\nmvxKORVAUserId: u-ann\n"
    "mvxWindowsUserSystemName: annpc-ann\n\n"
    "dn: cn=lost-pc,ou=Windows User System Information,dc=korva,dc=test\n"
    "objectClass: mvxWindowsUserInformation\ncn: lost-pc\nmvxKORVAUserId: u-lost\n"
    "mvxWindowsUserSystemName: lostpc-x\n\n"
    "dn: cn=dev1,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: dev1\n"
    "uniqueMember: uid=ann,ou=People,dc=korva,dc=test\nuniqueMember: "
    "uid=bob,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=dev2,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: dev2\n"
    "uniqueMember: uid=bob,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=ops,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: ops\n"
    "uniqueMember: uid=andy,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=*,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: *\n"
    "uniqueMember: uid=andy,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=qa cn\\3Dops,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\n"
    "cn: qa cn=ops\nuniqueMember: uid=andy,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=inner2,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: inner2\n"
    "uniqueMember: uid=p6,ou=People,dc=korva,dc=test\n\n"
    "dn: cn=inner,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: inner\n"
    "uniqueMember: uid=p3,ou=People,dc=korva,dc=test\nuniqueMember: "
    "uid=p4,ou=People,dc=korva,dc=test\nuniqueMember: uid=p5,ou=People,dc=korva,dc=test\n"
    "uniqueMember: cn=inner2,ou=Groups,dc=korva,dc=test\n\n"
    "dn: cn=team,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: team\n"
    "uniqueMember: uid=ann,ou=People,dc=korva,dc=test\nuniqueMember: "
    "uid=bob,ou=People,dc=korva,dc=test\nuniqueMember: cn=inner,ou=Groups,dc=korva,dc=test\n\n";

// Owns the entries it collects and frees them when it goes out of scope, so an entry taken from it
// must not be freed by the test or used afterwards. A copy would hold the same pointers and free
// them twice. The destructor also runs when an ASSERT leaves a test early.
struct Found {
    std::vector<std::string> names;
    std::vector<MVXLibEntry*> entries;
    ~Found()
    {
        for (MVXLibEntry* e : entries) mvxlib_mvxlibentry_free(e);
    }
};

// Every entry a search yields, named by its first "cn".
void walk(LDAP* ld, const char* filter, int type, Found* found, int* code = nullptr)
{
    LDAPMessage* res = nullptr;
    int rc = mvxlib_search_ext_s(ld, filter, type, &res);
    // The code is handed out without stopping the walk, so a test can check a failing search and
    // its lack of entries in one call.
    if (code) *code = rc;
    MVXLibEntry* e = nullptr;
    // The walk needs both a cursor and an entry to go on. The cursor returned by one call is the
    // argument of the next, and the entry is written through e.
    for (LDAPMessage* c = mvxlib_first_entry(ld, &e, res); c && e;
         c = mvxlib_next_entry(ld, &e, c)) {
        std::vector<std::string> cn = vals(e, 1);
        // An entry without a "cn" still counts, as "?", so it shows up as a mismatch in a name
        // list instead of vanishing.
        found->names.push_back(cn.empty() ? "?" : cn[0]);
        found->entries.push_back(e);
        // Found owns the entry by now. Clearing the pointer keeps it from being recorded a second
        // time, and later freed twice, if the next call returns a cursor but writes no entry.
        e = nullptr;
    }
    mvxlib_mvxmessage_free(res);
    // Sorting makes the comparisons independent of the order in which the directory answers. The
    // entries keep the order of the search, so names[i] and entries[i] need not belong together.
    // Walking twice into the same Found adds to both lists.
    std::sort(found->names.begin(), found->names.end());
}

struct StandaloneConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.extraLocal = kPeople;
        return o;
    }
};
// The session handle ld used in these tests is a member of SessionSuite, which is why the typed
// suites further down must write this->ld.
class Standalone : public korvatest::SessionSuite<StandaloneConfig> {};

TEST_F(Standalone, PeopleWithRolesAndDatabases)
{
    Found f;
    walk(ld, "a*", 5001, &f);
    ASSERT_EQ((std::vector<std::string>{"Andy", "Ann"}), f.names);
    // The entries are in search order and not in the sorted order of the names, so each is
    // recognised by its uid.
    for (MVXLibEntry* e : f.entries) {
        EXPECT_FALSE(vals(e, 0).empty());
        std::vector<std::string> uid = vals(e, 3);
        ASSERT_EQ(1u, uid.size());
        if (uid[0] == "ann") {
            // Roles r1 and r2 both list ann as member, which gives two values. Only r1 has a
            // database id, so a single database is expected although there are two roles.
            EXPECT_EQ(2u, vals(e, 19).size());
            EXPECT_EQ((std::vector<std::string>{"db-1"}), vals(e, 40));
        } else {
            // No role lists andy, so the role and database attributes must be empty and must not
            // keep what was found for ann.
            EXPECT_TRUE(vals(e, 19).empty());
            EXPECT_TRUE(vals(e, 40).empty());
        }
    }
    Found none;
    int code = 0;
    walk(ld, "nobody", 5001, &none, &code);
    EXPECT_EQ(32, code);
    EXPECT_TRUE(none.names.empty());
    Found byDN;
    walk(ld, "uid=bob,ou=People,dc=korva,dc=test", 5001, &byDN);
    EXPECT_EQ((std::vector<std::string>{"Bob"}), byDN.names);
    Found hostile;
    // Pasted unescaped into a filter, this text would close the current term and open one that
    // matches anybody with a uid. An empty result shows that it was compared as a plain name.
    walk(ld, "x)(|(uid=*", 5001, &hostile, &code);
    EXPECT_TRUE(hostile.names.empty());
    Found empty;
    walk(ld, "", 5001, &empty, &code);
    EXPECT_EQ(3009, code);
}

// A people search naming the Windows system user name reads the Windows
// user entries, each completed by the product user with its product user
// id; a group search after it gives plain group records again.
TEST_F(Standalone, WindowsSystemUsersWithTheirProductUsers)
{
    // The uids describe the first entry in search order only. In the "*" row that is ann-pc, while
    // lost-pc, which has no person behind it, comes second.
    struct Case {
        const char* filter;
        int code;
        std::vector<std::string> names;
        std::vector<std::string> uids;  // of the first entry
    } cases[] = {
        {"mvxWindowsUserSystemName=annpc-ann", 0, {"ann-pc"}, {"ann"}},
        {"mvxWindowsUserSystemName=lostpc-x", 0, {"lost-pc"}, {}},
        {"mvxWindowsUserSystemName=*", 0, {"ann-pc", "lost-pc"}, {"ann"}},
        {"mvxWindowsUserSystemName=nobody", 32, {}, {}},
    };
    for (const Case& c : cases) {
        Found f;
        int code = -1;
        walk(ld, c.filter, 5001, &f, &code);
        EXPECT_EQ(c.code, code) << c.filter;
        EXPECT_EQ(c.names, f.names) << c.filter;
        // The checks below index the first entry, so a row that expects no entries has to stop
        // here.
        if (f.entries.empty()) continue;
        EXPECT_EQ(c.uids, vals(f.entries[0], 3)) << c.filter;
        // The expected id is derived from the row: uid "ann" gives "u-ann", and an empty uid list
        // gives "u-lost". The second case shows that a Windows entry keeps its own product user id
        // even when no person completes it.
        EXPECT_EQ("u-" + (c.uids.empty() ? std::string("lost") : c.uids[0]),
                  vals(f.entries[0], 11)[0])
            << c.filter;
    }
    Found groups;
    walk(ld, "dev*", 5002, &groups);
    EXPECT_EQ((std::vector<std::string>{"dev1", "dev2"}), groups.names);
    // Attribute 3 carried the person's uid in the loop above. Finding it empty here shows that the
    // completion of Windows entries does not spill into a later search of the same session.
    for (MVXLibEntry* e : groups.entries) EXPECT_TRUE(vals(e, 3).empty());
}

TEST_F(Standalone, GroupsAndGroupsOfAUser)
{
    Found f;
    walk(ld, "dev*", 5002, &f);
    EXPECT_EQ((std::vector<std::string>{"dev1", "dev2"}), f.names);
    // Attribute 19 carries the roles in a people search; a group found by name must not show any.
    for (MVXLibEntry* e : f.entries) EXPECT_TRUE(vals(e, 19).empty());
    Found g;
    // Ann's DN is a uniqueMember of dev1 and team, and of no other group, so those two are the
    // whole answer.
    walk(ld, "uid=ann", 5003, &g);
    EXPECT_EQ((std::vector<std::string>{"dev1", "team"}), g.names);
    Found byDN;
    // A full DN serves in place of "uid=...". Bob is in dev1, dev2 and team, so the result also
    // differs from ann's.
    walk(ld, "uid=bob,ou=People,dc=korva,dc=test", 5003, &byDN);
    EXPECT_EQ((std::vector<std::string>{"dev1", "dev2", "team"}), byDN.names);
    int code = 0;
    Found nobody;
    // A user who does not exist makes the request itself invalid, 3009, where a people search for
    // an unknown name reports 32. The null filter below is refused with the same code.
    walk(ld, "uid=nobody", 5003, &nobody, &code);
    EXPECT_EQ(3009, code);
    walk(ld, nullptr, 5003, &nobody, &code);
    EXPECT_EQ(3009, code);
}

TEST_F(Standalone, MembershipOfAUserInAGroup)
{
    Found yes, no, other;
    // The search yields the group's entry and not the person's, so a hit is recognised by the
    // group name.
    walk(ld, "(&(uid=ann)(groupCN=dev1))", 5004, &yes);
    EXPECT_EQ((std::vector<std::string>{"dev1"}), yes.names);
    walk(ld, "(&(uid=ann)(groupCN=ops))", 5004, &no);
    EXPECT_TRUE(no.names.empty());
    // No such group is no membership, not a failure.
    int code = -1;
    // The Found from the previous search is reused. Names accumulate, so the empty check
    // afterwards covers both searches. Starting the code at -1 makes sure that the 0 was written
    // by this walk.
    walk(ld, "(&(uid=ann)(groupCN=nosuch))", 5004, &no, &code);
    EXPECT_EQ(0, code);
    EXPECT_TRUE(no.names.empty());
    // A filter that breaks off and, below, a complete one that says cn instead of groupCN are both
    // refused with 3009. This keeps a malformed question apart from the plain answer "not a
    // member", which returns 0.
    walk(ld, "(&", 5004, &other, &code);
    EXPECT_EQ(3009, code);
    walk(ld, "(&(uid=ann)(cn=dev1))", 5004, &other, &code);
    EXPECT_EQ(3009, code);
    LDAPMessage* res = nullptr;
    MVXLibEntry* e = nullptr;
    mvxlib_search_ext_s(ld, "(&(uid=bob)(groupCN=dev2))", 5004, &res);
    // The cursor is moved by hand here because walk would hide what the call past the last entry
    // returns.
    LDAPMessage* c = mvxlib_first_entry(ld, &e, res);
    ASSERT_NE(nullptr, c);
    mvxlib_mvxlibentry_free(e);
    // The pointer still holds the address just freed, so the null expected below has to be written
    // by this call. A caller that tests the entry and not the cursor would otherwise go on with
    // freed memory.
    EXPECT_EQ(nullptr, mvxlib_next_entry(ld, &e, c));
    EXPECT_EQ(nullptr, e);
}

// A group named as "cn=..." is one group's name, escaped whole: neither a
// wildcard nor a parenthesis in it widens the match, and a name with "cn="
// further on is the whole name.
TEST_F(Standalone, AGroupGivenAsCnNamesExactlyOneGroup)
{
    const std::string groups = ",ou=Groups,dc=korva,dc=test";
    // Each name would find something if it were read too loosely: "cn=de*" as a pattern fits dev1
    // and dev2, and "qa cn=dev1" cut at its inner "cn=" would give dev1. "cn=*" does succeed, but
    // only because the fixture holds a group whose name is a star.
    struct Lookup {
        const char* group;
        const char* dn;  // NULL: none
    } lookups[] = {
        {"cn=de*", nullptr},  {"cn=*", "cn=*"},         {"cn=dev1)(uid=*", nullptr},
        {"dev1", "cn=dev1"},  {"(cn=dev1)", "cn=dev1"}, {"de*", nullptr},
        {"CN=ops", "cn=ops"}, {"qa cn=dev1", nullptr},
    };
    for (const Lookup& l : lookups) {
        char* dn = getDNFromGroupCN(ld, l.group, nullptr);
        // A null result is turned into the text "<null>", so names that are found and names that
        // are not go through one string comparison.
        EXPECT_EQ(l.dn ? l.dn + groups : "<null>", korvatest::take(dn)) << l.group;
    }
    // The star rows come in a pair: the group named "*" lists andy but not ann, so ann gets
    // nothing and andy gets "*". As a wildcard it would have matched ann's dev1 and team. In the
    // last row andy is also in ops, so cutting the name at its inner "cn=" would return the wrong
    // group.
    struct Membership {
        const char* filter;
        std::vector<std::string> groups;
    } memberships[] = {
        {"(&(uid=ann)(groupCN=cn=de*))", {}},
        {"(&(uid=ann)(groupCN=cn=*))", {}},
        {"(&(uid=andy)(groupCN=cn=*))", {"*"}},
        {"(&(uid=ann)(groupCN=dev1))", {"dev1"}},
        {"(&(uid=ann)(groupCN=cn=dev1))", {"dev1"}},
        {"(&(uid=ann)(groupCN=de*))", {}},
        // A "cn=" inside the name is part of it.
        {"(&(uid=ann)(groupCN=qa cn=dev1))", {}},
        {"(&(uid=andy)(groupCN=qa cn=ops))", {"qa cn=ops"}},
    };
    for (const Membership& m : memberships) {
        Found f;
        int code = -1;
        walk(ld, m.filter, 5004, &f, &code);
        // All rows are well-formed questions, so the code is 0 even where the user is in no such
        // group.
        EXPECT_EQ(0, code) << m.filter;
        EXPECT_EQ(m.groups, f.names) << m.filter;
    }
}

TEST_F(Standalone, MembersOfAGroupWithOneLevelOfNesting)
{
    Found f;
    // Ann and Bob are direct members, and p3, p4 and p5 come from inner. The group inner2 is a
    // member of inner and thus one level too deep, so p6 must be absent.
    walk(ld, "team", 5005, &f);
    EXPECT_EQ((std::vector<std::string>{"Ann", "Bob", "p3", "p4", "p5"}), f.names);
    // The members that were no persons: the nested groups the walk followed.
    ASSERT_NE(nullptr, NESTED_GROUP_LIST);
    // The list holds the DNs of the followed groups and ends with a null pointer. Inner2 was met
    // inside inner but not followed, so it must not take the second place.
    EXPECT_STREQ("cn=inner,ou=Groups,dc=korva,dc=test", NESTED_GROUP_LIST[0]);
    EXPECT_EQ(nullptr, NESTED_GROUP_LIST[1]);
    for (MVXLibEntry* e : f.entries) {
        // The members are person records with their roles filled in, as in a people search, and
        // not bare DNs.
        if (vals(e, 3)[0] == "ann") {
            EXPECT_EQ(2u, vals(e, 19).size());
        }
    }
    Found byDN;
    walk(ld, "cn=dev1,ou=Groups,dc=korva,dc=test", 5005, &byDN);
    EXPECT_EQ((std::vector<std::string>{"Ann", "Bob"}), byDN.names);
    Found none;
    walk(ld, "nosuchgroup", 5005, &none);
    EXPECT_TRUE(none.names.empty());
}

// Adds people to the corporate tree, dc=corp, while kPeople stays in the local one, dc=korva. The
// local people carry no mvxCorporateDN, which makes them product-only. The comma in "Smith, Ann"
// is escaped in the DN but written plainly in the attribute values, as LDIF requires.
struct CorporateConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.mode = "1";
        o.extraLocal = kPeople;
        o.extraCorporate =
            "dn: uid=dora,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
            "uid: dora\ncn: Dora Corp\nsn: Corp\n\n"
            "dn: uid=erin,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
            "uid: erin\ncn: Erin Corp\nsn: Corp\n\n"
            "dn: uid=Smith\\, Ann,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
            "uid: Smith, Ann\ncn: Smith, Ann\nsn: Smith\n\n";
        return o;
    }
};
class Corporate : public korvatest::SessionSuite<CorporateConfig> {};

TEST_F(Corporate, APersonGetsOneShadowWithItsIds)
{
    ASSERT_EQ(MVX_PAGING, mechanism);
    Found f;
    walk(ld, "carl", 5001, &f);
    ASSERT_EQ(1u, f.entries.size());
    MVXLibEntry* e = f.entries[0];
    std::vector<std::string> names;
    // The attribute array ends with a null pointer. The names are collected in order because the
    // test below compares the last four by position.
    for (MVXLibEntryAttribute** r = e->attributes; *r; ++r) names.push_back((*r)->attributeName);
    // Stepping back four places from the end is only valid with at least four names, so a shorter
    // list has to abort the test here.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"mvxKORVAUserId", "sn", "uid", "mvxPelmoraUserName"}),
              std::vector<std::string>(names.end() - 4, names.end()));
    std::string out = slapd->tool(
        "ldapsearch -LLL -b ou=People,dc=korva,dc=test '(mvxCorporateDN=*)' "
        "mvxKORVAUserId mvxFullyQualifiedObjectId mvxPELMORAUserName");
    size_t a = out.find("mvxKORVAUserId: ");
    ASSERT_NE(std::string::npos, a) << out;
    // The text "mvxKORVAUserId: " is 16 characters long and a UUID in text form has 36, so this
    // cuts out the id alone.
    std::string id = out.substr(a + 16, 36);
    EXPECT_NE(std::string::npos, out.find("mvxFullyQualifiedObjectId: " + id)) << out;
    EXPECT_NE(std::string::npos, out.find("dn: uid=carl,ou=People,dc=korva,dc=test")) << out;
    // The record returned for the corporate person must carry the id stored in the shadow; this
    // ties the two entries together for the caller.
    EXPECT_EQ(id, vals(e, 11)[0]);

    Found again;
    // The first search created the shadow. The second has to find it and return the same id, not
    // generate another.
    walk(ld, "carl", 5001, &again);
    ASSERT_EQ(1u, again.entries.size());
    EXPECT_EQ(id, vals(again.entries[0], 11)[0]);
    out = slapd->tool("ldapsearch -LLL -b ou=People,dc=korva,dc=test '(mvxCorporateDN=*)' dn");
    // With only the dn requested, ldapsearch -LLL prints two lines for an entry, the dn and a
    // blank one, so one shadow gives 2 / 2 = 1. The filter takes in all shadows in the people
    // tree; one made earlier for another person in the same directory would raise the count.
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n') / 2) << out;

    // A filter naming the product id finds the corporate person by its shadow.
    std::string byId = "mvxKORVAUserId=" + id;
    Found viaShadow;
    walk(ld, byId.c_str(), 5001, &viaShadow);
    // "Carl Corp" is the name in the corporate entry, so the id leads from the local shadow back
    // to the corporate person.
    EXPECT_EQ((std::vector<std::string>{"Carl Corp"}), viaShadow.names);
    // Going through the local shadow must leave the session in corporate mode for the calls that
    // follow.
    EXPECT_EQ(1, MVX_OPERATION_MODE);
}

TEST_F(Corporate, ANameWithACommaAndProductOnlyPeople)
{
    Found f;
    // The comma must be taken as part of the name and not as a separator between the parts of a
    // DN.
    walk(ld, "Smith, Ann", 5001, &f);
    ASSERT_EQ(1u, f.names.size());
    std::string out = slapd->tool(
        "ldapsearch -LLL -b ou=People,dc=korva,dc=test '(uid=Smith, Ann)' mvxPELMORAUserName");
    // In the shadow's DN the comma appears escaped as \2C. An unescaped one would split the uid
    // and name a different entry.
    EXPECT_NE(std::string::npos, out.find("dn: uid=Smith\\2C Ann,ou=People,dc=korva,dc=test"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("mvxPELMORAUserName")) << out;
    // No corporate match: the product-only people of the local directory.
    Found local;
    walk(ld, "andy", 5001, &local);
    EXPECT_EQ((std::vector<std::string>{"Andy"}), local.names);
    // Corporate entries, then the local product-only ones.
    Found both;
    // No local person fits this pattern, so the corporate match stands alone and the local pass
    // adds nothing.
    walk(ld, "d*", 5001, &both);
    EXPECT_EQ((std::vector<std::string>{"Dora Corp"}), both.names);
    Found mixed;
    // The pattern is anchored at the start, so "Smith, Ann" does not fit and both names come from
    // the local directory.
    walk(ld, "a*", 5001, &mixed);
    EXPECT_EQ((std::vector<std::string>{"Andy", "Ann"}), mixed.names);
}

TEST_F(Corporate, NoShadowWhileIdGenerationIsOff)
{
    mvxlib_set_user_uuid_generation_flag(0);
    Found f;
    walk(ld, "erin", 5001, &f);
    // The flag belongs to the library and not to this test. It is switched on again right after
    // the walk, since a later search in the same process would otherwise create no shadow.
    mvxlib_set_user_uuid_generation_flag(1);
    // The person is still found; what is left out is the local entry, which the ldapsearch below
    // confirms.
    EXPECT_EQ((std::vector<std::string>{"Erin Corp"}), f.names);
    std::string out = slapd->tool("ldapsearch -LLL -b ou=People,dc=korva,dc=test '(uid=erin)' dn");
    EXPECT_EQ(std::string::npos, out.find("dn:")) << out;
}

// ---- corporate searches in both directory flavours ---------------------------------------------

// Corporate groups of the flavour's class: cdev (carl, dora and the nested
// cnest with erin) and cops (erin); local groups: ldev (naming carl's
// corporate DN) and lxdev.  With meta groups also kusers (carl, dora) and
// kgroups (cdev, cops), and the groups dora and erin name for themselves in
// departmentNumber: cops and cnest by name, cops by DN.
std::string corporateGroups(bool vlv, bool meta = false)
{
    // The group class and its member attribute have to change together with the flavour:
    // groupOfUniqueNames with uniqueMember, or group with member.
    std::string cls = vlv ? "groupOfUniqueNames" : "group";
    std::string member = vlv ? "uniqueMember: " : "member: ";
    auto group = [&](const std::string& cn, const std::vector<std::string>& members) {
        std::string g = "dn: cn=" + cn + ",ou=Groups,dc=corp,dc=test\nobjectClass: " + cls +
                        "\ncn: " + cn + "\n";
        // Members are passed without the suffix: "uid=erin,ou=People" becomes
        // "uid=erin,ou=People,dc=corp,dc=test".
        for (const std::string& m : members) g += member + m + ",dc=corp,dc=test\n";
        // The extra newline ends the LDIF record with a blank line; without it the next entry
        // would run into this one.
        return g + "\n";
    };
    // The extra text is inserted as whole lines, so a value that is not empty must end with a
    // newline of its own.
    auto person = [](const std::string& uid, const std::string& cn, const std::string& extra) {
        return "dn: uid=" + uid +
               ",ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\nuid: " + uid +
               "\ncn: " + cn + "\nsn: Corp\n" + extra + "\n";
    };
    // The ou=Groups entry stands before the groups because an LDAP entry can only be added below a
    // parent that already exists.
    std::string out =
        person("dora", "Dora Corp",
               meta ? "departmentNumber: cops\ndepartmentNumber: cnest\n" : "") +
        person("erin", "Erin Corp",
               meta ? "departmentNumber: cn=cops,ou=Groups,dc=corp,dc=test\n" : "") +
        "dn: ou=Groups,dc=corp,dc=test\nobjectClass: organizationalUnit\nou: Groups\n\n" +
        group("cnest", {"uid=erin,ou=People"}) +
        group("cdev", {"uid=carl,ou=People", "uid=dora,ou=People", "cn=cnest,ou=Groups"}) +
        group("cops", {"uid=erin,ou=People"});
    if (meta)
        out += group("kusers", {"uid=carl,ou=People", "uid=dora,ou=People"}) +
               group("kgroups", {"cn=cdev,ou=Groups", "cn=cops,ou=Groups"});
    return out;
}

// The class groupOfUniqueNames requires at least one uniqueMember. A group without real members
// therefore names a DN that belongs to nobody, and a member search of lxdev has to come back
// empty.
const char* kLocalGroups =
    "dn: cn=ldev,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: ldev\n"
    "uniqueMember: uid=carl,ou=People,dc=corp,dc=test\n\n"
    "dn: cn=lxdev,ou=Groups,dc=korva,dc=test\nobjectClass: groupOfUniqueNames\ncn: lxdev\n"
    "uniqueMember: uid=dummyMemberDN,ou=people,dc=korva,dc=test\n\n";

// One flag sets both what the server offers and which group class the data uses. Changing only one
// of them would leave searches looking for a class the directory does not hold.
template <bool Vlv>
struct FlavourConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.mode = "1";
        o.vlv = Vlv;
        o.extraLocal = kLocalGroups;
        o.extraCorporate = corporateGroups(Vlv);
        return o;
    }
};

template <typename Config>
class CorporateSearches : public korvatest::SessionSuite<Config> {};
using Flavours = ::testing::Types<FlavourConfig<false>, FlavourConfig<true>>;
TYPED_TEST_SUITE(CorporateSearches, Flavours);

TYPED_TEST(CorporateSearches, GroupsGetOneShadowAndTheLocalPassOnlyProductGroups)
{
    // The base class depends on the template parameter, so its members are not found by their bare
    // names; the local alias keeps the calls below short.
    LDAP* ld = this->ld;
    EXPECT_EQ((std::is_same<TypeParam, FlavourConfig<true>>::value ? MVX_VLV : MVX_PAGING),
              mechanism);
    std::vector<std::string> ids;
    // Round 0 may have to create the group's shadow, and round 1 must find it again. Equal ids
    // after the loop show that both rounds used the same one.
    for (int round = 0; round < 2; ++round) {
        Found f;
        walk(ld, "cdev", 5002, &f);
        ASSERT_EQ((std::vector<std::string>{"cdev"}), f.names) << round;
        std::vector<std::string> id = vals(f.entries[0], 11);
        ASSERT_EQ(1u, id.size()) << round;
        ids.push_back(id[0]);
    }
    EXPECT_EQ(ids[0], ids[1]);
    std::string out = this->slapd->tool(
        "ldapsearch -LLL -b dc=korva,dc=test '(mvxCorporateDN=cn=cdev,ou=Groups,dc=corp,dc=test)' "
        "mvxKORVAGroupId");
    // Here an entry prints three lines, the dn, the group id and a blank one. One shadow gives 3 /
    // 3 = 1, and a duplicate would give 6 / 3 = 2.
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n') / 3) << out;
    EXPECT_NE(std::string::npos, out.find("mvxKORVAGroupId: " + ids[0])) << out;
    // Corporate groups, then the product's own; the shadow is not one of them.
    Found both;
    walk(ld, "*dev", 5002, &both);
    EXPECT_EQ((std::vector<std::string>{"cdev", "ldev", "lxdev"}), both.names);
}

TYPED_TEST(CorporateSearches, AnUnreadGroupPassNeverComesBack)
{
    LDAP* ld = this->ld;
    LDAPMessage* res = nullptr;
    MVXLibEntry* e = nullptr;
    ASSERT_EQ(0, mvxlib_search_ext_s(ld, "*dev", 5002, &res));
    LDAPMessage* c = mvxlib_first_entry(ld, &e, res);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ((std::vector<std::string>{"cdev"}), vals(e, 1));
    mvxlib_mvxlibentry_free(e);
    e = nullptr;
    // The next entry comes from the local pass; one of its two is left unread.
    c = mvxlib_next_entry(ld, &e, c);
    ASSERT_NE(nullptr, c);
    // The flag tells that the walk has gone from the corporate groups to the local ones. The test
    // depends on stopping in exactly this state.
    ASSERT_EQ(1, TIER2_GROUP_SEARCH);
    mvxlib_mvxlibentry_free(e);
    mvxlib_mvxmessage_free(res);
    Found f;
    // Either ldev or lxdev was left unread when the message was freed. If the local pass survived
    // that, its remaining group would turn up beside cops.
    walk(ld, "cops", 5002, &f);
    EXPECT_EQ((std::vector<std::string>{"cops"}), f.names);
}

TYPED_TEST(CorporateSearches, GroupsOfAUserCorporateThenLocal)
{
    Found f;
    walk(this->ld, "uid=carl", 5003, &f);
    EXPECT_EQ((std::vector<std::string>{"cdev", "ldev"}), f.names);
    Found erin;
    // Erin is listed directly in cnest and cops. She is in cdev only through cnest, and a search
    // for a user's groups does not climb from a nested group to the one around it.
    walk(this->ld, "uid=erin", 5003, &erin);
    EXPECT_EQ((std::vector<std::string>{"cnest", "cops"}), erin.names);
}

TYPED_TEST(CorporateSearches, MembershipInCorporateAndLocalGroups)
{
    // Direct membership counts here too: erin is not in cdev, although the member search of cdev
    // lists her by way of cnest. The last row asks for a group literally named "*", and this
    // directory has none.
    struct Case {
        const char* filter;
        std::vector<std::string> groups;
    } cases[] = {
        {"(&(uid=carl)(groupCN=cdev))", {"cdev"}}, {"(&(uid=dora)(groupCN=cdev))", {"cdev"}},
        {"(&(uid=erin)(groupCN=cdev))", {}},       {"(&(uid=carl)(groupCN=ldev))", {"ldev"}},
        {"(&(uid=dora)(groupCN=ldev))", {}},       {"(&(uid=carl)(groupCN=cn=*))", {}},
    };
    for (const Case& c : cases) {
        Found f;
        int code = -1;
        walk(this->ld, c.filter, 5004, &f, &code);
        EXPECT_EQ(0, code) << c.filter;
        EXPECT_EQ(c.groups, f.names) << c.filter;
    }
}

TYPED_TEST(CorporateSearches, MembersWithTheNestedGroup)
{
    Found f;
    walk(this->ld, "cdev", 5005, &f);
    EXPECT_EQ((std::vector<std::string>{"Carl Corp", "Dora Corp", "Erin Corp"}), f.names);
    ASSERT_NE(nullptr, NESTED_GROUP_LIST);
    EXPECT_STREQ("cn=cnest,ou=Groups,dc=corp,dc=test", NESTED_GROUP_LIST[0]);
    // The check includes Erin, who was reached through the nested group; she needs a product id of
    // her own just like the direct members.
    for (MVXLibEntry* e : f.entries) EXPECT_EQ(1u, vals(e, 11).size());
    // A local group naming a corporate person lists that person.
    Found local;
    walk(this->ld, "ldev", 5005, &local);
    EXPECT_EQ((std::vector<std::string>{"Carl Corp"}), local.names);
    Found dummy;
    walk(this->ld, "lxdev", 5005, &dummy);
    EXPECT_TRUE(dummy.names.empty());
}

// A partition whose product groups are the members of a meta group, with
// the groups of a user described by a meta-schema entry.
template <bool Vlv>
struct MetaGroupConfig {
    static Slapd::Options make()
    {
        // Starts from the plain configuration of the same flavour and changes what the meta groups
        // need. The corporate data is replaced as a whole, because corporateGroups returns the
        // full set again. The local data is extended, so ldev and lxdev stay.
        Slapd::Options o = FlavourConfig<Vlv>::make();
        o.extraCorporate = corporateGroups(Vlv, true);
        o.extraLocal += korvatest::userGroupsMetaSchema("departmentNumber");
        o.searchBaseType = 2;
        o.partitionExtra =
            "qojPeopleSearchBaseSuffix: ou=People,dc=corp,dc=test\n"
            "qojGroupSearchBaseSuffix: ou=Groups,dc=corp,dc=test\n"
            "qojKorvaGroupForUsers: cn=kusers,ou=Groups,dc=corp,dc=test\n"
            "qojKorvaGroupForGroups: cn=kgroups,ou=Groups,dc=corp,dc=test\n"
            "qojPartitionIsMetaSchemaConfigured: 1\n";
        return o;
    }
};

template <typename Config>
class MetaGroupSearches : public korvatest::SessionSuite<Config> {};
using MetaFlavours = ::testing::Types<MetaGroupConfig<false>, MetaGroupConfig<true>>;
TYPED_TEST_SUITE(MetaGroupSearches, MetaFlavours);

// The product's groups are the meta group's members that match, each with
// its shadow, then the product-only local groups; a corporate group outside
// the meta group is never one of them.
TYPED_TEST(MetaGroupSearches, GroupsAreTheMetaGroupsMembersThenTheLocalOnes)
{
    // In a group search "cn=*" is a pattern and lists all product groups, unlike in a membership
    // search, where it is one literal name. The group cnest exists in the corporate tree but is
    // not a member of kgroups, so the answer is empty with code 0.
    struct Case {
        const char* filter;
        std::vector<std::string> groups;
    } cases[] = {
        {"cn=*", {"cdev", "cops", "ldev", "lxdev"}},
        {"c*", {"cdev", "cops"}},
        {"cops", {"cops"}},
        {"cnest", {}},
    };
    for (const Case& c : cases) {
        Found f;
        int code = -1;
        walk(this->ld, c.filter, 5002, &f, &code);
        EXPECT_EQ(0, code) << c.filter;
        EXPECT_EQ(c.groups, f.names) << c.filter;
        // The corporate ones (named c...) carry their shadow's id.
        for (MVXLibEntry* e : f.entries)
            if (vals(e, 1)[0][0] == 'c') {
                EXPECT_EQ(1u, vals(e, 11).size()) << c.filter;
            }
    }
}

// The groups of a user come from the values the meta-schema entry names in
// the user's own entry (names, or DNs where the flavour filters on entryDN),
// not from the membership; the product-only local groups follow.
TYPED_TEST(MetaGroupSearches, GroupsOfAUserFromTheMetaSchema)
{
    const bool vlv = std::is_same<TypeParam, MetaGroupConfig<true>>::value;
    Found dora;
    // Dora is a member of cdev but names cops and cnest in her own entry. Getting the latter two
    // shows which source was used. Cnest appears although it is outside kgroups and a group search
    // by name does not return it.
    walk(this->ld, "uid=dora", 5003, &dora);
    EXPECT_EQ((std::vector<std::string>{"cnest", "cops"}), dora.names);
    // carl's entry names no groups: none from the corporate side, the local
    // ones that name him still.
    Found carl;
    int code = -1;
    walk(this->ld, "uid=carl", 5003, &carl, &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ((std::vector<std::string>{"ldev"}), carl.names);
    // Erin names cops by its DN, which this test expects to work in the virtual list view flavour
    // only. She is a member of cnest as well, and its absence again shows that membership was not
    // consulted.
    if (vlv) {
        Found erin;
        walk(this->ld, "uid=erin", 5003, &erin);
        EXPECT_EQ((std::vector<std::string>{"cops"}), erin.names);
    }
}

}  // namespace

namespace {

// Uses a directory of its own and no shared suite, because the time-out must be in the settings
// before the session opens and the server is paused halfway through.
TEST(StalledWalk, APausedDirectoryEndsAMemberWalkAfterOneTimeOut)
{
    Slapd::Options o;
    o.extraLocal = kPeople;
    Slapd slapd(o);
    slapd.writeSettings("MVXLIB_OPERATION_TIMEOUT = 0.5\n");
    MVXLibInfo* info = nullptr;
    LDAP* ld = mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 0);
    ASSERT_NE(nullptr, ld);
    LDAPMessage* res = nullptr;
    MVXLibEntry* e = nullptr;
    // The search and the first member are read while the directory still answers, so the pause
    // hits a walk that is already under way.
    ASSERT_EQ(0, mvxlib_search_ext_s(ld, "team", 5005, &res));
    LDAPMessage* c = mvxlib_first_entry(ld, &e, res);
    ASSERT_NE(nullptr, c);
    mvxlib_mvxlibentry_free(e);
    slapd.pause();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, mvxlib_next_entry(ld, &e, c));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One wait lasts 0.5 s, and three would take at least 1.5 s. The bound leaves room for a slow
    // machine but not for a walk that waits again for one remaining member after another.
    EXPECT_LT(s, 1.4);
    EXPECT_EQ(85, ldapErrCode);
    // The directory has to run again before the session is closed, so that the clean-up does not
    // talk to a paused server.
    slapd.resume();
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

}  // namespace
