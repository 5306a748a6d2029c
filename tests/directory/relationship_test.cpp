// External relationships against a private slapd: end types, relationship
// types, objects under their repositories, relationships, marking.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/session_suite.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;
using korvatest::vals;

// Registers two repositories whose ids, repoA and repoB, recur in the URNs and end rules below,
// and the miniapp entry from which the last test steps expect a URL.
struct RelationshipConfig {
    static Slapd::Options make()
    {
        Slapd::Options o;
        o.extraLocal =
            "dn: mvxFullyQualifiedObjectId=repoA,ou=Application Registry,dc=korva,dc=test\n"
            "objectClass: organizationalUnit\nobjectClass: mvxApplicationServer\nou: repoA\n"
            "mvxFullyQualifiedObjectId: repoA\nmvxJFBToolOID: 1.3.6.1.4.1.32473.9.3\n\n"
            "dn: mvxFullyQualifiedObjectId=repoB,ou=Application Registry,dc=korva,dc=test\n"
            "objectClass: organizationalUnit\nobjectClass: mvxApplicationServer\nou: repoB\n"
            "mvxFullyQualifiedObjectId: repoB\nmvxJFBToolOID: 1.3.6.1.4.1.32473.9.4\n\n"
            "dn: cn=miniapp,ou=Config,dc=korva,dc=test\nobjectClass: qojMiniAppConfiguration\n"
            "cn: miniapp\nqojProtocol: https\nmvxHostName: web.example\nmvxPortNumber: 8443\n"
            "qojInitialQueryString: app?x=1\n\n";
        return o;
    }
};
class Relationships : public korvatest::SessionSuite<RelationshipConfig> {
protected:
    // Frees the entries it walks over but not the result, which stays with the caller and must be
    // released before res is used again.
    int count(LDAPMessage* res)
    {
        int n = 0;
        MVXLibEntry* e = nullptr;
        for (LDAPMessage* c = mvxlib_first_er_entry(ld, &e, res); c;
             c = mvxlib_next_er_entry(ld, &e, c)) {
            ++n;
            mvxlib_mvxlibentry_free(e);
        }
        return n;
    }
};

TEST_F(Relationships, EndsTypesObjectsAndRelationships)
{
    char* anyRules[] = {const_cast<char*>("ignored"), nullptr};
    MVXLibEntry* endA = mvxlib_create_end_type_object(ld, "end-a", "ANY", anyRules, "any end");
    ASSERT_NE(nullptr, endA) << ldapErrCode;
    // For the kind ANY the given rule is not kept: attribute 102 reads "EMPTY_STRING" and not
    // "ignored".
    EXPECT_EQ((std::vector<std::string>{"EMPTY_STRING"}), vals(endA, 102));
    // A duplicate name sets 3009 but still returns an entry, so a non-null result alone does not
    // prove creation, and the entry must be freed.
    MVXLibEntry* again = mvxlib_create_end_type_object(ld, "end-a", "ANY", anyRules, "any end");
    EXPECT_EQ(3009, ldapErrCode);
    ASSERT_NE(nullptr, again);
    mvxlib_mvxlibentry_free(again);
    EXPECT_EQ(nullptr, mvxlib_create_end_type_object(ld, "end-x", "colour", anyRules, "d"));
    EXPECT_EQ(3008, ldapErrCode);

    char* repoRules[] = {const_cast<char*>("repoB"), nullptr};
    MVXLibEntry* endB = mvxlib_create_end_type_object(ld, "end-b", "repository", repoRules, "B");
    ASSERT_NE(nullptr, endB);
    MVXLibEntry* type = mvxlib_create_relationship_type(ld, "type-1", "satisfies", endA, endB);
    ASSERT_NE(nullptr, type) << ldapErrCode;
    // The type carries its own copy of end B's rule in attribute 122, so a later change of the end
    // has to be carried over to it.
    EXPECT_EQ((std::vector<std::string>{"repoB"}), vals(type, 122));

    // The type is valid for an object of repoA against one of repoB only.
    LDAPMessage* res = nullptr;
    EXPECT_EQ(0, mvxlib_search_relationship_types(ld, "urn:sarnoval:repoA:1",
                                                  "urn:sarnoval:repoB:2", &res));
    EXPECT_EQ(1, count(res));
    mvxlib_mvxmessage_free(res);
    // Swapped, repoB still fits end A, which takes anything, but repoA is not in end B's rule.
    // Finding nothing is still a success with code 0, and its result is released like any other.
    EXPECT_EQ(0, mvxlib_search_relationship_types(ld, "urn:sarnoval:repoB:1",
                                                  "urn:sarnoval:repoA:2", &res));
    EXPECT_EQ(0, count(res));
    mvxlib_mvxmessage_free(res);
    EXPECT_EQ(3009,
              mvxlib_search_relationship_types(ld, "urn:other:x", "urn:sarnoval:repoB:2", &res));

    // A rule change of end B reaches the type's copy.
    char* more[] = {const_cast<char*>("repoA"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_end_rule(ld, "end-b", 102, more, 0));
    EXPECT_EQ(0, mvxlib_search_relationship_types(ld, "urn:sarnoval:repoB:1",
                                                  "urn:sarnoval:repoA:2", &res));
    // The same swapped query that found nothing above now finds the type, because repoA has joined
    // end B's rule.
    EXPECT_EQ(1, count(res));
    mvxlib_mvxmessage_free(res);
    // An end in use is not deleted.
    EXPECT_EQ(3008, mvxlib_modify_end_rule(ld, "end-b", 0, nullptr, 2));
    EXPECT_EQ(3009, mvxlib_modify_end_rule(ld, "end-b", 101, more, 1));

    // The comma is special in a DN and the parentheses in a search filter, so these URNs also test
    // the escaping when they are stored and searched.
    MVXLibEntry* rel = mvxlib_create_external_relationship(
        ld, "urn:sarnoval:repoA:req,1", "Req 1", "ctx", "urn:sarnoval:repoB:test(2)", "Test 2",
        "ctx", type, "req satisfies test");
    ASSERT_NE(nullptr, rel) << ldapErrCode;
    char** descA = mvxlib_get_entry_er_vals(rel, 127);
    ASSERT_NE(nullptr, descA);
    EXPECT_STREQ("Req 1", descA[0]);
    mvxlib_free_values(descA);
    // A second relationship between the same objects reuses them.
    MVXLibEntry* rel2 = mvxlib_create_external_relationship(
        ld, "urn:sarnoval:repoA:req,1", "Req 1 again", "ctx", "urn:sarnoval:repoB:test(2)",
        "Test 2", "ctx", type, "second");
    ASSERT_NE(nullptr, rel2);
    // The first object's title differs in the second call, "Req 1 again" against "Req 1", yet
    // attribute 111 is equal: objects are matched by URN, not by title. The single URN in the list
    // below confirms it.
    EXPECT_EQ(vals(rel, 111), vals(rel2, 111));
    char** urns = mvxlib_search_external_relationship_on_repository_id(ld, "repoA");
    ASSERT_NE(nullptr, urns);
    EXPECT_STREQ("urn:sarnoval:repoA:req,1", urns[0]);
    EXPECT_EQ(nullptr, urns[1]);
    mvxlib_free_values(urns);

    char* repo[] = {const_cast<char*>("repoA"), nullptr};
    // The last argument selects what the list holds: 0 for repository ids, 1 for object URNs.
    EXPECT_EQ(0, mvxlib_search_external_relationship(ld, repo, "ctx", &res, 0));
    EXPECT_EQ(2, count(res));
    mvxlib_mvxmessage_free(res);
    char* byUrn[] = {const_cast<char*>("urn:sarnoval:repoB:test(2)"), nullptr};
    EXPECT_EQ(0, mvxlib_search_external_relationship(ld, byUrn, nullptr, &res, 1));
    EXPECT_EQ(2, count(res));
    mvxlib_mvxmessage_free(res);
    // A context is accepted with repository ids but refused with URNs, where it has to be null.
    EXPECT_EQ(3009, mvxlib_search_external_relationship(ld, byUrn, "ctx", &res, 1));

    // Notify on the repository marks both; a type in use stays.
    EXPECT_EQ(0,
              mvxlib_notify_external_relationship_changes_on_repository_id(ld, "repoA", nullptr));
    EXPECT_EQ(0, mvxlib_search_external_relationship(ld, repo, nullptr, &res, 0));
    MVXLibEntry* e = nullptr;
    for (LDAPMessage* c = mvxlib_first_er_entry(ld, &e, res); c;
         c = mvxlib_next_er_entry(ld, &e, c)) {
        // Attribute 114 is the mark that the notify call sets on a relationship.
        EXPECT_EQ((std::vector<std::string>{"1"}), vals(e, 114));
        mvxlib_mvxlibentry_free(e);
    }
    mvxlib_mvxmessage_free(res);
    EXPECT_EQ(0,
              mvxlib_notify_external_relationship_changes_on_repository_id(ld, "nothing", nullptr));
    // Both relationships still use type-1, so it cannot be removed yet.
    EXPECT_EQ(3008, mvxlib_remove_relationship_type(ld, "type-1"));

    // The relationship's URN is a fixed prefix followed by its id from attribute 22.
    std::string urn = "urn:sarnoval:rel:" + vals(rel, 22)[0];
    EXPECT_EQ(0, mvxlib_remove_external_relationship(ld, urn.c_str(), 0));
    // The second removal fails because the first has already taken the relationship out of the
    // directory.
    EXPECT_EQ(3009, mvxlib_remove_external_relationship(ld, urn.c_str(), 0));

    // The URL is joined from the miniapp entry: protocol https, host web.example, port 8443, then
    // a slash and the initial query string. Nothing is configured for 6002, so that call gives
    // null.
    EXPECT_EQ("https://web.example:8443/app?x=1", korvatest::take(mvxlib_get_url(ld, 6001)));
    EXPECT_EQ("<null>", korvatest::take(mvxlib_get_url(ld, 6002)));
    // rel is freed as well, although its directory entry is gone: the copy in memory still belongs
    // to the test.
    for (MVXLibEntry* x : {endA, endB, type, rel, rel2}) mvxlib_mvxlibentry_free(x);
}

}  // namespace
