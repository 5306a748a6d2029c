// libqoj against the same work done directly with libldap, side by side in
// one run on one private slapd: 5007 walks reading ids 30 to 32, replace
// modifications of a facility's status, opening a session, 5001 people
// searches with their role reads, and user checks.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory/qoj.h"
#include "directory/support/slapd_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The first match wins. A name given last, without a value, is not found and yields the fallback;
// a value that is not a number becomes 0.
int arg(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

// Gives a connection bound as administrator, which the caller must release with ldap_unbind_ext_s.
// The results of the calls are not examined here.
LDAP* rawConnection(int port)
{
    LDAP* ld = nullptr;
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    ldap_initialize(&ld, uri.c_str());
    // The version has to be set before the bind: libldap otherwise starts with version 2.
    // ldap_initialize opens no connection itself; the bind is the first operation that does.
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    struct berval cred;
    cred.bv_val = const_cast<char*>(korvatest::Slapd::adminPassword());
    cred.bv_len = std::strlen(cred.bv_val);
    ldap_sasl_bind_s(ld, korvatest::Slapd::adminDN(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                     nullptr);
    return ld;
}

// Both figures must be in the same unit. For rates a ratio above 1 means the library was faster,
// but for times it means slower: 20 ms against 10 ms prints 2.00. A raw figure of 0 prints a ratio
// of 0.
void report(const char* what, const char* unit, double lib, double raw)
{
    std::printf("%-34s libqoj %10.1f %s   libldap %10.1f %s   ratio %.2f\n", what, lib, unit, raw,
                unit, raw > 0 ? lib / raw : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    int facilities = arg(argc, argv, "--facilities", 1000);
    int rounds = arg(argc, argv, "--rounds", 5);
    int people = arg(argc, argv, "--people", 200);
    korvatest::Slapd::Options options;
    // Both roles are left without a closing blank line, because the loop below still adds a member
    // line per person. Only r1 carries a database id, so the role reads meet one entry with the
    // attribute and one without.
    std::string roles[2] = {
        "dn: mvxRoleId=r1,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\n"
        "objectClass: sarnovalRole\nmvxRoleId: r1\nmvxKORVADatabaseId: db-1\n",
        "dn: mvxRoleId=r2,ou=roles,dc=korva,dc=test\nobjectClass: accessRole\n"
        "objectClass: sarnovalRole\nmvxRoleId: r2\n"};
    for (int i = 0; i < people; ++i) {
        char uid[16];
        // Names run p000, p001 and so on, with passwords pw-p000, pw-p001. The people search
        // relies on the leading p, and the user checks rebuild both strings by the same rule.
        std::snprintf(uid, sizeof uid, "p%03d", i);
        std::string dn = std::string("uid=") + uid + ",ou=People,dc=korva,dc=test";
        // In LDIF a blank line ends an entry, hence the double newline after the password.
        options.extraLocal +=
            "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: sarnovalPerson\n" +
            "uid: " + uid + "\ncn: " + uid + "\nsn: p\nuserPassword: pw-" + uid + "\n\n";
        roles[0] += "member: " + dn + "\n";
        roles[1] += "member: " + dn + "\n";
    }
    options.extraLocal += roles[0] + "\n" + roles[1] + "\n";
    korvatest::Slapd slapd(options);
    slapd.writeSettings();
    MVXLibInfo* info = nullptr;
    // Besides the session this fills info, which is released at the end of main.
    LDAP* ld = mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 0);
    if (!ld) {
        std::fprintf(stderr, "no session: %d\n", ldapErrCode);
        return 1;
    }
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, "bench-server", nullptr);
    // Keeps the DN of each facility for the modifications below. Value 0 of an entry is used as
    // its DN, and the string is copied before the library's array is freed.
    std::vector<std::string> dns;
    for (int i = 0; i < facilities; ++i) {
        MVXLibEntry* f = mvxlib_add_application_facility(ld, server, "http://h/k", 36, 33);
        char** dn = mvxlib_get_entry_vals(f, 0);
        dns.push_back(dn[0]);
        mvxlib_free_values(dn);
        mvxlib_mvxlibentry_free(f);
    }
    // The raw side has its own connection to the same server, so both sides work on the same
    // entries without sharing a session.
    LDAP* raw = rawConnection(slapd.port());
    // The DN of the server entry that the library's walk names by its id; the raw search covers
    // the subtree below it.
    std::string base =
        "mvxFullyQualifiedObjectId=bench-server,ou=Application Registry,dc=korva,dc=test";

    // 5007 walks reading ids 30 to 32.
    long libEntries = 0, rawEntries = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        LDAPMessage* res = nullptr;
        mvxlib_search_ext_s(ld, "mvxFullyQualifiedObjectId=bench-server", 5007, &res);
        MVXLibEntry* e = nullptr;
        // Each turn frees its own entry e. The result chain that c walks belongs to res and must
        // therefore outlive the loop.
        for (LDAPMessage* c = mvxlib_first_entry(ld, &e, res); c;
             c = mvxlib_next_entry(ld, &e, c)) {
            for (int id = 30; id <= 32; ++id) mvxlib_free_values(mvxlib_get_entry_vals(e, id));
            mvxlib_mvxlibentry_free(e);
            ++libEntries;
        }
        mvxlib_mvxmessage_free(res);
    }
    double libWalk = seconds(t0);
    t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        LDAPMessage* res = nullptr;
        // Asking for the library's own attribute list keeps the amount of data returned comparable
        // on both sides.
        ldap_search_ext_s(raw, base.c_str(), LDAP_SCOPE_SUBTREE,
                          "(objectClass=mvxApplicationServerFacility)",
                          MVXLIB_APPLICATION_FACILITY_ATTR_LIST, 0, nullptr, nullptr, nullptr,
                          LDAP_NO_LIMIT, &res);
        for (LDAPMessage* e = ldap_first_entry(raw, res); e; e = ldap_next_entry(raw, e)) {
            const char* names[] = {"mvxBaseURL", "mvxApplicationServerFacilityType",
                                   "mvxApplicationServerFacilityStatus"};
            for (const char* n : names) {
                struct berval** v = ldap_get_values_len(raw, e, n);
                // libldap gives null for an attribute the entry lacks, so only a real array is
                // freed.
                if (v) ldap_value_free_len(v);
            }
            ++rawEntries;
        }
        ldap_msgfree(res);
    }
    double rawWalk = seconds(t0);
    // Each side is divided by its own entry count. With 1000 facilities and 5 rounds, a walk that
    // finds them all counts 5000.
    report("5007 walk, ids 30-32", "entries/s", libEntries / libWalk, rawEntries / rawWalk);

    // Replace modifications of the status, the two taking turns slice by slice.
    int mods = facilities < 500 ? facilities : 500;
    double libMod = 0, rawMod = 0;
    // Alternating in slices of 50 spreads any drift in the server's speed over both sides. With
    // 120 facilities the slices are 0 to 49, 50 to 99 and 100 to 119.
    for (int slice = 0; slice < mods; slice += 50) {
        int end = slice + 50 < mods ? slice + 50 : mods;
        t0 = Clock::now();
        for (int i = slice; i < end; ++i) {
            char* v[] = {const_cast<char*>(i % 2 ? "ON" : "OFF"), nullptr};
            mvxlib_modify_ext_s(ld, dns[i].c_str(), 1, 32, v);
        }
        libMod += seconds(t0);
        t0 = Clock::now();
        for (int i = slice; i < end; ++i) {
            // The opposite of what the library has just written: for i = 3 it set ON and this sets
            // OFF. The raw replacement thus changes the value instead of repeating it.
            char* v[] = {const_cast<char*>(i % 2 ? "OFF" : "ON"), nullptr};
            LDAPMod m;
            // Without LDAP_MOD_BVALUES in the operation, libldap reads mod_values as plain
            // null-terminated strings. The structures can live on the stack because the call is
            // synchronous.
            m.mod_op = LDAP_MOD_REPLACE;
            m.mod_type = const_cast<char*>("mvxApplicationServerFacilityStatus");
            m.mod_values = v;
            LDAPMod* list[] = {&m, nullptr};
            ldap_modify_ext_s(raw, dns[i].c_str(), list, nullptr, nullptr);
        }
        rawMod += seconds(t0);
    }
    report("replace of id 32", "mods/s", mods / libMod, mods / rawMod);

    // Opening a session: the library's whole set-up against connect, version
    // read and bind.
    int opens = 50;
    t0 = Clock::now();
    for (int i = 0; i < opens; ++i) {
        MVXLibInfo* in = nullptr;
        mvxlib_getsession_context("127.0.0.1", slapd.port(), &in, 0);
        mvxlib_mvxlibinfo_free(in);
    }
    // Milliseconds per session: 50 opens in 0.5 seconds give 10 ms.
    double libOpen = seconds(t0) / opens * 1000;
    t0 = Clock::now();
    for (int i = 0; i < opens; ++i) {
        LDAP* c = rawConnection(slapd.port());
        LDAPMessage* res = nullptr;
        // A base search without a filter reads just the named entry, since libldap then matches
        // any object class.
        ldap_search_ext_s(c, "cn=Version Number,dc=korva,dc=test", LDAP_SCOPE_BASE, nullptr,
                          nullptr, 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
        ldap_msgfree(res);
        ldap_unbind_ext_s(c, nullptr, nullptr);
    }
    double rawOpen = seconds(t0) / opens * 1000;
    report("session open", "ms", libOpen, rawOpen);

    // 5001 people searches: each entry with its roles and the databases they open.
    long libPeople = 0, rawPeople = 0;
    double libPeopleTime = 0, rawPeopleTime = 0;
    // Library and raw search take turns within each round, and their times are summed separately.
    for (int r = 0; r < rounds; ++r) {
        t0 = Clock::now();
        LDAPMessage* res = nullptr;
        mvxlib_search_ext_s(ld, "p*", 5001, &res);
        MVXLibEntry* e = nullptr;
        for (LDAPMessage* c = mvxlib_first_entry(ld, &e, res); c;
             c = mvxlib_next_entry(ld, &e, c)) {
            // The roles are requested for each person, as the raw side does with its searches
            // below. The values are released at once, since only the time matters.
            mvxlib_free_values(mvxlib_get_entry_vals(e, 3));
            mvxlib_mvxlibentry_free(e);
            ++libPeople;
        }
        mvxlib_mvxmessage_free(res);
        libPeopleTime += seconds(t0);
        t0 = Clock::now();
        res = nullptr;
        ldap_search_ext_s(raw, "ou=People,dc=korva,dc=test", LDAP_SCOPE_SUBTREE,
                          "(&(|(cn=p*)(uid=p*))(objectClass=person))", MVXLIB_USER_ATTR_LIST, 0,
                          nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
        // Each person costs one search for roles and one read per role found. With the two roles
        // set up above that is three more searches each, so 200 people take 601 in a round,
        // counting the first.
        for (LDAPMessage* e = ldap_first_entry(raw, res); e; e = ldap_next_entry(raw, e)) {
            char* dn = ldap_get_dn(raw, e);
            // The DN goes into the filter without escaping, which works because these names
            // consist of plain letters and digits. The filter holds a copy, so the DN can be freed
            // straight away.
            std::string f = std::string("(&(objectclass=sarnovalRole)(member=") + dn + "))";
            ldap_memfree(dn);
            LDAPMessage* rr = nullptr;
            // Asks for no attributes, because only the DN of each role is needed for the next
            // read.
            char* none[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
            ldap_search_ext_s(raw, "dc=korva,dc=test", LDAP_SCOPE_SUBTREE, f.c_str(), none, 0,
                              nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &rr);
            for (LDAPMessage* role = ldap_first_entry(raw, rr); role;
                 role = ldap_next_entry(raw, role)) {
                char* roleDN = ldap_get_dn(raw, role);
                LDAPMessage* db = nullptr;
                char* attrs[] = {const_cast<char*>("mvxKORVADatabaseId"), nullptr};
                ldap_search_ext_s(raw, roleDN, LDAP_SCOPE_SUBTREE,
                                  "(&(objectclass=accessrole)(objectclass=sarnovalrole))", attrs, 0,
                                  nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &db);
                ldap_msgfree(db);
                ldap_memfree(roleDN);
            }
            ldap_msgfree(rr);
            ++rawPeople;
        }
        ldap_msgfree(res);
        rawPeopleTime += seconds(t0);
    }
    report("5001 people with roles", "entries/s", libPeople / libPeopleTime,
           rawPeople / rawPeopleTime);

    // User checks: the library's whole check (inactive role, bind under the
    // password policy on a connection of its own, reset flag) against the
    // same reads and bind done directly.
    int checks = 200;
    double libAuth = 0, rawAuth = 0;
    // Checks must be a multiple of 20, as each slice runs its full length.
    for (int slice = 0; slice < checks; slice += 20) {
        t0 = Clock::now();
        for (int i = slice; i < slice + 20; ++i) {
            char uid[16], pw[20];
            // The modulo reuses people when there are fewer than checks: with 50, p000 is checked
            // four times.
            std::snprintf(uid, sizeof uid, "p%03d", i % people);
            // A uid holds at most 15 characters, so with the prefix and the final null the
            // password needs at most 19 bytes.
            std::snprintf(pw, sizeof pw, "pw-%s", uid);
            mvxlib_authenticate_user(ld, uid, pw);
        }
        libAuth += seconds(t0);
        t0 = Clock::now();
        for (int i = slice; i < slice + 20; ++i) {
            char uid[16], pw[20];
            std::snprintf(uid, sizeof uid, "p%03d", i % people);
            std::snprintf(pw, sizeof pw, "pw-%s", uid);
            std::string dn = std::string("uid=") + uid + ",ou=People,dc=korva,dc=test";
            std::string f = "(&(objectclass=sarnovalRole)(cn=Inactive User)(member=" + dn + "))";
            LDAPMessage* res = nullptr;
            char* none[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
            ldap_search_ext_s(raw, "dc=korva,dc=test", LDAP_SCOPE_SUBTREE, f.c_str(), none, 0,
                              nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
            ldap_msgfree(res);
            // The user is bound on a fresh connection. A bind on raw would replace its
            // administrator identity, under which the searches before and after this one run.
            LDAP* c = nullptr;
            std::string uri = "ldap://127.0.0.1:" + std::to_string(slapd.port());
            ldap_initialize(&c, uri.c_str());
            int v = LDAP_VERSION3;
            ldap_set_option(c, LDAP_OPT_PROTOCOL_VERSION, &v);
            struct berval cred;
            cred.bv_val = pw;
            cred.bv_len = std::strlen(pw);
            ldap_sasl_bind_s(c, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
            ldap_unbind_ext_s(c, nullptr, nullptr);
            char* attrs[] = {const_cast<char*>("mvxPasswordMustChange"), nullptr};
            res = nullptr;
            ldap_search_ext_s(raw, dn.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0,
                              nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
            ldap_msgfree(res);
        }
        rawAuth += seconds(t0);
    }
    report("user checks", "checks/s", checks / libAuth, checks / rawAuth);

    ldap_unbind_ext_s(raw, nullptr, nullptr);
    // The server's entry is removed from the directory while the session is still bound; the local
    // copy is a separate object and is freed afterwards.
    mvxlib_remove_object_entry(mvx_ld, server);
    mvxlib_mvxlibentry_free(server);
    mvxlib_unbind(mvx_ld);
    mvxlib_mvxlibinfo_free(info);
    return 0;
}
