#ifndef KORVA_TESTS_DIRECTORY_QOJ_TEXT_H
#define KORVA_TESTS_DIRECTORY_QOJ_TEXT_H
// Small helpers of the directory tests: texts and values the library handed
// out, copied and released, and a session shared by a suite.

#include <string>
#include <vector>

#include "directory/qoj.h"
#include "slapd_fixture.h"

namespace korvatest {

inline std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    mvxlib_memfree(s);
    return out;
}

// The values of an entry's attribute, copied and released.
inline std::vector<std::string> vals(MVXLibEntry* e, int id)
{
    std::vector<std::string> out;
    char** v = mvxlib_get_entry_vals(e, id);
    for (char** p = v; p && *p; ++p) out.push_back(*p);
    mvxlib_free_values(v);
    return out;
}

// The identity a connection is bound as, from the directory itself.
inline std::string whoami(LDAP* ld)
{
    if (!ld) return "<no connection>";
    struct berval* id = nullptr;
    int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
    std::string out =
        rc == 0 && id ? std::string(id->bv_val, id->bv_len) : "rc " + std::to_string(rc);
    if (id) ber_bvfree(id);
    return out;
}

// LDIF of a product database (with one requirement attribute set to 1) and
// the application server entry of its repository.
inline std::string productDatabase(int n, const std::string& name, const std::string& requirement)
{
    std::string db = "db-" + std::to_string(n), repo = "repo-" + std::to_string(n);
    return "dn: mvxKORVADatabaseId=" + db +
           ",ou=Databases,ou=Application Data,ou=Sarnoval KORVA,ou=Applications,dc=korva,dc=test"
           "\nobjectClass: organizationalUnit\nobjectClass: mvxKORVADatabase\nou: " +
           name + "\nmvxKORVADatabaseId: " + db + "\n" + requirement +
           ": 1\n\ndn: mvxFullyQualifiedObjectId=" + repo +
           ",ou=Application Registry,dc=korva,dc=test\nobjectClass: organizationalUnit\n"
           "objectClass: mvxApplicationServer\nou: " +
           repo + "\nmvxFullyQualifiedObjectId: " + repo + "\nmvxExtendedJFBAttribute: " + db +
           "\n\n";
}

// LDIF of the meta-schema entry that makes a user's groups the values of
// one attribute of the user's own inetOrgPerson entry.
inline std::string userGroupsMetaSchema(const std::string& attribute)
{
    return "dn: ou=QOJMetaSchemaInformation,dc=korva,dc=test\nobjectClass: organizationalUnit\n"
           "ou: QOJMetaSchemaInformation\n\n"
           "dn: cn=usergroups,ou=QOJMetaSchemaInformation,dc=korva,dc=test\n"
           "objectClass: qojMetaSchema\ncn: usergroups\n"
           "qojSearchTypeMetaData: QOJ_USER_GROUPS_SEARCH\nqojObjectClassMetaData: inetOrgPerson\n"
           "qojSearchFilterMetaData: " +
           attribute + "\n\n";
}

// A private slapd and a library session on it, shared by a test suite.
struct SharedSession {
    Slapd* slapd = nullptr;
    LDAP* ld = nullptr;
    MVXLibInfo* info = nullptr;

    void open(const Slapd::Options& options)
    {
        slapd = new Slapd(options);
        slapd->writeSettings();
        mechanism = -1;  // decided once per process
        ld = mvxlib_getsession_context("127.0.0.1", slapd->port(), &info, 0);
    }
    void close()
    {
        mvxlib_unbind(ld);
        mvxlib_mvxlibinfo_free(info);
        mvxlib_uninitialize_lib();
        delete slapd;
        slapd = nullptr;
        ld = nullptr;
        info = nullptr;
    }
};

}  // namespace korvatest

#endif
