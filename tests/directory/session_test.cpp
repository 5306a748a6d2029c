// Opening and checking the library session against a private slapd:
// standalone, OS-authentication and corporate sessions, plain and TLS, the
// configuration read from the directory, refusals, and a directory that
// stops, restarts, stalls and resumes.

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "directory/qoj.h"
#include "support/qoj_text.h"
#include "support/slapd_fixture.h"

namespace {

using korvatest::Slapd;

using korvatest::take;

// Each case is a process of its own: the library's state starts fresh.
LDAP* open(const Slapd& slapd, MVXLibInfo** info, bool tls = false, const std::string& extra = "")
{
    // The settings and the certificate directory have to be in place before the session call,
    // which depends on both. The caller owns what comes back: the info is released with
    // mvxlib_mvxlibinfo_free and the session with mvxlib_unbind.
    slapd.writeSettings(extra);
    mechanism = -1;  // the flavour is decided once per process
    mvxlib_setcertdb_path(slapd.certDir().c_str());
    return mvxlib_getsession_context("127.0.0.1", tls ? slapd.tlsPort() : slapd.port(), info,
                                     tls ? 1 : 0);
}

TEST(Session, LastErrorBeforeAnythingIsUnknown)
{
    char* text = nullptr;
    // This relies on the case having a fresh process: any earlier library call could have left an
    // error behind. The call must also cope with a null session and still return a text.
    EXPECT_EQ(3008, mvxlib_get_last_error(nullptr, &text));
    EXPECT_EQ("Unknown Error", take(text));
}

TEST(Session, StandalonePlainAndInfoItems)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    EXPECT_EQ(0, ldapErrCode);
    EXPECT_EQ(0, MVX_OPERATION_MODE);
    EXPECT_EQ(1, isServerInStandaloneMode);
    // Left at its defaults, the standalone directory gets the virtual list view flavour, whereas
    // the default corporate one below gets paging.
    EXPECT_EQ(MVX_VLV, mechanism);
    char* v = nullptr;
    EXPECT_EQ(0, mvxlib_get_mvxlibinfo(info, 4000, &v));
    EXPECT_EQ("5.2", take(v));
    EXPECT_EQ(0, mvxlib_get_mvxlibinfo(info, 4001, &v));
    EXPECT_EQ("9.1", take(v));
    EXPECT_EQ(0, mvxlib_get_mvxlibinfo(info, 4002, &v));
    EXPECT_EQ("5.2", take(v));
    EXPECT_EQ(0, mvxlib_get_mvxlibinfo(info, 4009, &v));
    EXPECT_EQ("instance-7", take(v));
    EXPECT_EQ(3005, mvxlib_get_mvxlibinfo(info, 4003, &v));
    // The pointer still held the previous item, which take has already consumed. A failing call
    // must clear it, or the caller could use that old string again.
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(3009, mvxlib_get_mvxlibinfo(nullptr, 4000, &v));
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
    EXPECT_EQ(3007, mvxlib_get_connection_status(nullptr));
    EXPECT_EQ(3040, mvxlib_validate_server_details("127.0.0.1", slapd.port(), 0));
    mvxlib_mvxlibinfo_free(info);
    EXPECT_EQ(0, mvxlib_unbind(ld));
    // Closing the session also has to clear the library's global handle, because later calls would
    // otherwise reach a closed connection.
    EXPECT_EQ(nullptr, mvx_ld);
    EXPECT_EQ(3007, mvxlib_unbind(nullptr));
    EXPECT_EQ(0, mvxlib_uninitialize_lib());
    // Checked last on purpose. By now the item strings have been passed to take, and the info, the
    // session and the library state have been released, so the counter must be back at 0. A new
    // check above that keeps a string would fail here.
    EXPECT_EQ(0, _memCnt);
}

TEST(Session, StandaloneOverTlsAndOsAuthenticationMode)
{
    Slapd::Options o;
    o.mode = "2";
    Slapd slapd(o);
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info, true);
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    // Mode "2" is not a corporate mode: the operation mode stays 0, a separate flag marks the OS
    // authentication, and no partition is read.
    EXPECT_EQ(0, MVX_OPERATION_MODE);
    EXPECT_EQ(1, MVX_OS_AUTH);
    EXPECT_EQ(nullptr, PARTITION_INFO);
    EXPECT_EQ(1, _mvxSSLEnabled);
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
    EXPECT_EQ(3040, mvxlib_validate_server_details("127.0.0.1", slapd.tlsPort(), 1));
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

TEST(Session, CorporatePlainReadsPartitionAndFlavour)
{
    Slapd::Options o;
    o.mode = "1";
    Slapd slapd(o);
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    EXPECT_EQ(1, MVX_OPERATION_MODE);
    EXPECT_EQ(0, isServerInStandaloneMode);
    ASSERT_NE(nullptr, PARTITION_INFO);
    EXPECT_STREQ("corpsecret", PARTITION_INFO->adminPassword);
    EXPECT_STREQ("uid", PARTITION_INFO->logonAttribute);
    EXPECT_EQ(0, PARTITION_INFO->sslEnabled);  // "yes" is not a TLS flag
    EXPECT_STREQ("dc=corp,dc=test", CORP_PEOPLE_SEARCH_BASE);
    ASSERT_NE(nullptr, corporate_admin_ld);
    // Both handles are the same connection here. Closing the session must therefore release it
    // once and clear both pointers, which the two null checks after the unbind confirm.
    EXPECT_EQ(corporate_admin_ld, corporate_user_ld);
    EXPECT_EQ(MVX_PAGING, mechanism);
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
    EXPECT_EQ(nullptr, corporate_admin_ld);
    EXPECT_EQ(nullptr, corporate_user_ld);
    // The partition description is expected to be gone after this call; the test does not require
    // it of the unbind alone.
    mvxlib_uninitialize_lib();
    EXPECT_EQ(nullptr, PARTITION_INFO);
}

TEST(Session, CorporateOverTlsWithVirtualListView)
{
    Slapd::Options o;
    o.mode = "1";
    o.corporateTls = true;
    o.vlv = true;
    Slapd slapd(o);
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info, true);
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    ASSERT_NE(nullptr, PARTITION_INFO);
    EXPECT_EQ(1, PARTITION_INFO->sslEnabled);
    EXPECT_NE(nullptr, corporate_admin_ld);
    // Apart from TLS, the vlv option is what differs from the previous test, and it moves the
    // flavour from paging to virtual list view.
    EXPECT_EQ(MVX_VLV, mechanism);
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

TEST(Session, RefusedDirectories)
{
    struct Case {
        const char* what;
        Slapd::Options options;
        int code;
    };
    Slapd::Options newer, noVersion, noPartition, badPassword, older;
    newer.version = "5.3";
    noVersion.version = "";
    noPartition.mode = "1";
    noPartition.partitionEntry = false;
    badPassword.mode = "1";
    badPassword.partitionPassword = "(1-2,3)4:5";
    older.version = "4.9";
    // The last row is the counterpart to the refusals: a directory of version 4.9 opens with code
    // 0, while 5.3 is turned away with 3035. Both partition problems report 3025, whether the
    // entry is missing or its password cannot be read.
    Case cases[] = {{"5.3", newer, 3035},
                    {"no version", noVersion, 3035},
                    {"no partition", noPartition, 3025},
                    {"undecipherable partition password", badPassword, 3025},
                    {"4.9", older, 0}};
    for (Case& c : cases) {
        Slapd slapd(c.options);
        MVXLibInfo* info = nullptr;
        LDAP* ld = open(slapd, &info);
        EXPECT_EQ(c.code, ldapErrCode) << c.what;
        // A handle must come back exactly when the code is 0, so a refused directory cannot leave
        // a session that is half open.
        EXPECT_EQ(c.code == 0, ld != nullptr) << c.what;
        if (ld) mvxlib_unbind(ld);
        mvxlib_mvxlibinfo_free(info);
        // The global handle is compared only for the refused rows. In the row that opens, the
        // expression yields null by itself, and the check passes without looking at it.
        EXPECT_EQ(nullptr, ld ? nullptr : mvx_ld) << c.what;
    }
}

TEST(Session, RadiusDescriptionMissingStillOpens)
{
    Slapd::Options o;
    o.radius = true;
    o.radiusEntry = false;
    Slapd slapd(o);
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld);
    // The session is usable although the code is not 0. A caller has to judge the opening by the
    // handle; the code alone would make this look like a failure.
    EXPECT_EQ(3044, ldapErrCode);
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
    // The library state is cleared before the second directory is opened, so that what it reads
    // there does not mix with what the first one left.
    mvxlib_uninitialize_lib();

    Slapd::Options withEntry;
    withEntry.radius = true;
    Slapd other(withEntry);
    ld = open(other, &info);
    ASSERT_NE(nullptr, ld);
    EXPECT_EQ(0, ldapErrCode);
    ASSERT_NE(nullptr, RADIUS_INFO);
    EXPECT_STREQ("radiussecret", RADIUS_INFO->sharedSecret);
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

TEST(Session, SettingsFileRefusals)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    std::string path = slapd.writeSettings();
    // Rows with 3002 concern the settings file itself, its permissions or its contents. Rows with
    // 7 or 49 have a readable file, and it is the administrator's bind that does not succeed.
    struct Case {
        const char* what;
        std::string extra;
        mode_t mode;
        int code;
    } cases[] = {
        {"readable by others", "", 0644, 3002},
        {"unknown name", "MVXLIB_NO_SUCH_SETTING = 1\n", 0600, 3002},
        {"bad bind", "MVXLIB_ADMIN_BIND = kerberos\n", 0600, 3002},
        {"bad timeout", "MVXLIB_OPERATION_TIMEOUT = soon\n", 0600, 3002},
        {"external over plain", "MVXLIB_ADMIN_BIND = external\n", 0600, 7},
        {"wrong credential", "MVXLIB_ADMIN_SASL_CREDENTIAL = nope\n", 0600, 49},
        {"empty credential", "MVXLIB_ADMIN_SASL_CREDENTIAL =\n", 0600, 49},
    };
    for (const Case& c : cases) {
        slapd.writeSettings(c.extra);
        // The mode is set after the file is written, so that it is the one in force when the
        // library reads the file. In the first row the contents are fine and 0644 alone causes the
        // refusal.
        chmod(path.c_str(), c.mode);
        EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 0))
            << c.what;
        EXPECT_EQ(c.code, ldapErrCode) << c.what;
    }
    TempDir::writeFile(path, "MVXLIB_ENTERPRISE_OID_ARC = 1.2\n");
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 0));
    EXPECT_EQ(3002, ldapErrCode);
    // Points the library to a file that does not exist, which gives the same 3002 as a file it
    // refuses to accept.
    setenv("QOJ_CONFIG", (slapd.dir() + "/missing.conf").c_str(), 1);
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 0));
    EXPECT_EQ(3002, ldapErrCode);
    // Valid settings are written back first, so the 3009 below comes from the last argument: 2,
    // where the other calls pass 0 or 1.
    slapd.writeSettings();
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.port(), &info, 2));
    EXPECT_EQ(3009, ldapErrCode);
    // A path of 500 characters is refused with a null result and 3009.
    EXPECT_EQ(nullptr, mvxlib_setcertdb_path(std::string(500, 'd').c_str()));
    EXPECT_EQ(3009, ldapErrCode);
}

// The administrator's bind through a SASL mechanism: EXTERNAL on the
// directory's local socket binds as the administrator the directory maps
// this user to, also when the connection is rebuilt; where the mechanism
// gives no identity, or is unknown, no session opens.
TEST(Session, TheAdministratorBindsWithASaslMechanism)
{
    Slapd slapd;
    const std::string tcp = "127.0.0.1";
    struct Case {
        std::string host;
        const char* mechanism;
        int tls;
        int code;  // 0: the session opens
    } cases[] = {
        {slapd.ldapiHost(), "EXTERNAL", 0, 0},
        {tcp, "EXTERNAL", 0, 7},
        {slapd.ldapiHost(), "NO-SUCH-MECHANISM", 0, 7},
        {slapd.ldapiHost(), "EXTERNAL", 1, 3007},
    };
    for (const Case& c : cases) {
        slapd.writeSettings(std::string("MVXLIB_ADMIN_BIND = sasl ") + c.mechanism +
                            "\nMVXLIB_ADMIN_SASL_CREDENTIAL =\n");
        mvxlib_setcertdb_path(slapd.certDir().c_str());
        MVXLibInfo* info = nullptr;
        LDAP* ld = mvxlib_getsession_context(c.host.c_str(), slapd.port(), &info, c.tls);
        std::string what = c.host + " " + c.mechanism;
        // A refused row ends here, so the checks below run only with a session that did open.
        if (c.code != 0) {
            EXPECT_EQ(nullptr, ld) << what;
            EXPECT_EQ(c.code, ldapErrCode) << what;
            continue;
        }
        ASSERT_NE(nullptr, ld) << what << ": " << ldapErrCode;
        // The directory itself is asked who is bound on this connection. That proves the identity
        // it mapped, which a successful open alone would not. The "dn:" prefix is part of the form
        // in which LDAP answers this question.
        EXPECT_EQ(std::string("dn:") + Slapd::adminDN(), korvatest::whoami(mvx_ld));
        EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
        // Rebuilding replaces the connection behind mvx_ld, so the identity is asked for again: a
        // rebuild that skipped the SASL bind would show up here.
        ASSERT_NE(nullptr, recreate_local_connection()) << ldapErrCode;
        EXPECT_EQ(std::string("dn:") + Slapd::adminDN(), korvatest::whoami(mvx_ld));
        mvxlib_mvxlibinfo_free(info);
        mvxlib_unbind(ld);
        // The next row uses another mechanism and must not inherit state from this session.
        mvxlib_uninitialize_lib();
    }
}

TEST(Session, TlsNeedsTheKeyDatabaseAndTheRightServerName)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    // The database exists but its password is wrong; further down the password is right and the
    // path is wrong. Changing one thing at a time shows that each alone ends in 3007.
    slapd.writeSettings("CLIENT_CERTIFICATE_PASSWORD = wrong\n");
    mvxlib_setcertdb_path(slapd.certDir().c_str());
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.tlsPort(), &info, 1));
    EXPECT_EQ(3007, ldapErrCode);
    slapd.writeSettings();
    mvxlib_setcertdb_path("/nonexistent/");
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", slapd.tlsPort(), &info, 1));
    EXPECT_EQ(3007, ldapErrCode);

    Slapd::Options o;
    o.serverName = "DNS:elsewhere.example";
    Slapd other(o);
    other.writeSettings();
    mvxlib_setcertdb_path(other.certDir().c_str());
    EXPECT_EQ(nullptr, mvxlib_getsession_context("127.0.0.1", other.tlsPort(), &info, 1));
    EXPECT_NE(0, ldapErrCode);
    EXPECT_EQ(nullptr, mvx_ld);
    EXPECT_EQ(3041, mvxlib_validate_server_details("127.0.0.1", other.tlsPort(), 1));
}

// A server certificate signed by an intermediate CA: the key database holds
// the root and the intermediate, in either order, and both are trusted.
TEST(Session, TlsWithAnIntermediateCa)
{
    for (bool rootFirst : {true, false}) {
        Slapd::Options o;
        o.intermediateCa = true;
        o.rootFirst = rootFirst;
        // Each order gets a directory of its own, because the key database is part of what the
        // options set up.
        Slapd slapd(o);
        MVXLibInfo* info = nullptr;
        LDAP* ld = open(slapd, &info, true);
        EXPECT_NE(nullptr, ld) << rootFirst << " " << ldapErrCode;
        EXPECT_EQ(3040, mvxlib_validate_server_details("127.0.0.1", slapd.tlsPort(), 1));
        mvxlib_mvxlibinfo_free(info);
        mvxlib_unbind(ld);
    }
}

TEST(Session, StoppedAndRestartedDirectory)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld);
    slapd.stop();
    // The status check does more than report: on finding the directory gone it also drops the
    // global handle. That is why the search below fails at once with 3007.
    EXPECT_EQ(3041, mvxlib_get_connection_status(ld));
    EXPECT_EQ(nullptr, mvx_ld);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(3007, mvxlib_search_ext_s(ld, nullptr, 5006, &res));
    EXPECT_EQ(3041, mvxlib_validate_server_details("127.0.0.1", slapd.port(), 0));
    ASSERT_TRUE(slapd.restart());
    // The same check rebuilds the connection once the directory is back. The caller goes on using
    // its old ld, and no new session call is needed.
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
    EXPECT_NE(nullptr, mvx_ld);
    EXPECT_EQ(0, mvxlib_search_ext_s(ld, nullptr, 5006, &res));
    mvxlib_mvxmessage_free(res);
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

TEST(Session, StalledDirectoryFailsAfterItsTimeOut)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info, false, "MVXLIB_OPERATION_TIMEOUT = 0.5\n");
    ASSERT_NE(nullptr, ld);
    slapd.pause();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(3041, mvxlib_get_connection_status(ld));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // With a time-out of 0.5 s, more than 0.9 s means that the check waited more than once before
    // it gave up. The upper bound shows that the waiting does end.
    EXPECT_GT(s, 0.9);
    EXPECT_LT(s, 6.0);
    slapd.resume();
    EXPECT_EQ(3040, mvxlib_get_connection_status(ld));
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

// A limit on a run of calls: once it has run out, searches and changes fail
// as timed out without reaching the directory, a live one too; lifted, they
// work again.
TEST(Session, ALimitOnARunOfCalls)
{
    Slapd slapd;
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld);
    // The entry is registered before the limit is set, so that the changes tried under the limit
    // have something real to act on.
    MVXLibEntry* server = mvxlib_register_application_server(ld, 24, "limit-1", nullptr);
    ASSERT_NE(nullptr, server);
    std::string dn = korvatest::vals(server, 0)[0];
    char* url[] = {const_cast<char*>("korva://h:1/"), nullptr};
    qoj_limit_directory_calls(1);
    // The pause of 20 ms lets the limit of 1 run out before the first call is made, so the
    // failures below do not depend on how fast the directory is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    LDAPMessage* res = nullptr;
    EXPECT_EQ(85, mvxlib_search_ext_s(ld, "limit-1", 5006, &res));
    EXPECT_EQ(nullptr, res);
    EXPECT_EQ(85, mvxlib_modify_ext_s(ld, dn.c_str(), 1, 30, url));
    // Removal reports its own code, 3028, where the search and the change above return 85. The
    // entry object stays with the caller and is used again below.
    EXPECT_EQ(3028, mvxlib_remove_object_entry(ld, server));
    qoj_limit_directory_calls(0);
    // Finding the entry shows that the removal attempted under the limit changed nothing in the
    // directory.
    EXPECT_EQ(0, mvxlib_search_ext_s(ld, "limit-1", 5006, &res));
    MVXLibEntry* found = nullptr;
    EXPECT_NE(nullptr, mvxlib_first_entry(ld, &found, res));
    mvxlib_mvxlibentry_free(found);
    mvxlib_mvxmessage_free(res);
    // Removes the entry from the directory only; the object in memory still has to be freed
    // separately.
    EXPECT_EQ(0, mvxlib_remove_object_entry(ld, server));
    mvxlib_mvxlibentry_free(server);
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

TEST(Session, CorporateChangesGoToLocalEntries)
{
    Slapd::Options o;
    o.mode = "1";
    Slapd slapd(o);
    MVXLibInfo* info = nullptr;
    LDAP* ld = open(slapd, &info);
    ASSERT_NE(nullptr, ld) << ldapErrCode;
    // A corporate-only person gets a local entry, then the product id.
    char* id[] = {const_cast<char*>("uid-carl"), nullptr};
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "uid=carl,ou=People,dc=corp,dc=test", 0, 11, id));
    std::string out = slapd.tool("ldapsearch -LLL -b ou=People,dc=korva,dc=test '(uid=carl)'");
    EXPECT_NE(std::string::npos, out.find("dn: uid=carl,ou=People,dc=korva,dc=test")) << out;
    EXPECT_NE(std::string::npos, out.find("mvxCorporateDN: uid=carl,ou=People,dc=corp,dc=test"))
        << out;
    EXPECT_NE(std::string::npos, out.find("mvxKORVAUserId: uid-carl")) << out;
    // The surname was not part of the request, so it must have been copied from the corporate
    // entry when the local one was created.
    EXPECT_NE(std::string::npos, out.find("sn: Corp")) << out;
    // Later changes by the corporate DN or by name reach the same local entry.
    char* d[] = {const_cast<char*>("changed"), nullptr};
    // Two ways of naming the person follow: the corporate DN for attribute 4, which appears below
    // as description, and "uid=carl" for attribute 6, which appears as mail. Both must land in the
    // one local entry.
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "uid=carl,ou=People,dc=corp,dc=test", 1, 4, d));
    EXPECT_EQ(0, mvxlib_modify_ext_s(ld, "uid=carl", 1, 6, d));
    out = slapd.tool("ldapsearch -LLL -b dc=corp,dc=test '(uid=carl)' description mail");
    // The corporate tree must stay untouched: the same query against it shows no description,
    // while the local tree has both changes.
    EXPECT_EQ(std::string::npos, out.find("description")) << out;
    out = slapd.tool("ldapsearch -LLL -b dc=korva,dc=test '(uid=carl)' description mail");
    EXPECT_NE(std::string::npos, out.find("description: changed")) << out;
    EXPECT_NE(std::string::npos, out.find("mail: changed")) << out;
    // Nobody of that DN in the corporate directory: nothing created.
    EXPECT_EQ(32, mvxlib_modify_ext_s(ld, "uid=nobody,ou=People,dc=corp,dc=test", 0, 11, id));
    EXPECT_EQ(32, mvxlib_modify_ext_s(ld, "uid=nobody", 1, 4, d));
    mvxlib_mvxlibinfo_free(info);
    mvxlib_unbind(ld);
}

}  // namespace
