// TLS configuration defaults and checks, certificate elements, the label
// walk and the TLS failure texts.
#include "general/SslConfiguration.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "general/KorvaException.h"
#include "general/SslCertificate.h"
#include "general/SslEnvironment.h"
#include "general/SslError.h"
#include "general/SslHcnWrapper.h"
#include "general/support/temp_dir.h"
#include "general/support/text_contains.h"

using korvatest::contains;
using SSL::SslCertificate;
using SSL::SslConfiguration;
using SSL::SslError;

namespace {

// The text validConfiguration throws, "" when it passes.
std::string refusal(SslConfiguration& c)
{
    // A false return also ends in "", but EXPECT_TRUE has then already recorded a failure, so ""
    // from here stands for a real pass only when no such failure was reported.
    try {
        EXPECT_TRUE(c.validConfiguration());
        return "";
    } catch (const SecureCommsException& e) {
        return e.what(true);
    }
}

TEST(SslConfigurationTest, DefaultsFollowTheSide)
{
    // The arguments are the home directory, secure mode, key database, label, receive timeout, CMS
    // switch and the server flag. A null one takes its default, and the defaults for the two file
    // names are built from the home directory.
    SslConfiguration server("/srv", nullptr, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(server.getKeyringFileName(), "/srv/certdb/server_authentication.kdb");
    EXPECT_EQ(server.getStashFileName(), "/srv/certdb/server_authentication.sth");
    EXPECT_EQ(server.getKeyringLabel(), "ZYLSV1");
    EXPECT_EQ(server.getCipherSuite(), "352F0A");
    EXPECT_EQ(server.getRecvTimeout(), 5000);
    EXPECT_FALSE(server.secureModeEnabled());

    // The timeout is handed over as text and read back as a number. A client without a label keeps
    // it empty, where the server above gets a fixed one.
    SslConfiguration client("/home/u", nullptr, nullptr, nullptr, "250", nullptr, false);
    EXPECT_EQ(client.getKeyringFileName(), "/home/u/certdb/client_authentication.kdb");
    EXPECT_EQ(client.getStashFileName(), "/home/u/certdb/client_authentication.sth");
    EXPECT_EQ(client.getKeyringLabel(), "");
    EXPECT_EQ(client.getRecvTimeout(), 250);

    // The home directory is the one argument that has no default, so null is refused by the
    // constructor itself, before any validation.
    EXPECT_THROW(SslConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true),
                 SecureCommsException);
}

TEST(SslConfigurationTest, TheStashFileIsNamedFromTheKeyDatabasesOwnName)
{
    // Only ".kdb" in the last path component counts, and everything from it onwards is replaced:
    // "a.kdb.bak" becomes "a.sth". In "/x.kdb/keys" the match lies in a directory name, so the
    // path stays as it is, just as "keys.db" does, which holds no ".kdb" at all.
    const struct {
        const char* kdb;
        const char* stash;
    } cases[] = {
        {"a.kdb", "a.sth"},
        {"a.kdb.bak", "a.sth"},
        {"keys.db", "keys.db"},
        {"/x.kdb/keys", "/x.kdb/keys"},
        {"/x.kdb/k.kdb", "/x.kdb/k.sth"},
    };
    for (const auto& c : cases) {
        SslConfiguration config("/p", nullptr, c.kdb, nullptr, nullptr, nullptr, false);
        EXPECT_EQ(config.getStashFileName(), c.stash) << c.kdb;
    }
}

TEST(SslConfigurationTest, ValidConfigurationRefusesWithItsTexts)
{
    // Three states of the disk are needed: k.kdb with its stash file beside it, only.kdb without
    // one, and missing.kdb, which is never created. Their contents do not matter to these checks.
    TempDir dir;
    const std::string kdb = dir / "k.kdb";
    const std::string kdbOnly = dir / "only.kdb";
    TempDir::writeFile(kdb, "x");
    TempDir::writeFile(dir / "k.sth", "x");
    TempDir::writeFile(kdbOnly, "x");
    const std::string missing = dir / "missing.kdb";
    const char* bad = "The command line option was incorrectly formed";
    const char* invalid = "The supplied configuration options are invalid.";
    // A server checks files and timeout only with secure mode on: "off" passes even with a missing
    // key database and a timeout of 5. Its limits are inclusive, so 100 and 60000 pass while 99
    // and 60001 fail. A client gives no secure mode at all, since "on" is refused for it; its key
    // database must exist, but a timeout of 1 passes. The CMS switch is refused on both sides.
    const struct {
        const char* secure;
        std::string keyring;
        const char* timeout;
        const char* cms;
        bool server;
        const char* expected;  // "" passes
    } cases[] = {
        {"yes", kdb, nullptr, nullptr, true, bad},
        {"\"ON\"", kdb, nullptr, nullptr, true, ""},
        {"", missing, nullptr, nullptr, true, ""},
        {"off", missing, "5", nullptr, true, ""},
        {"on", missing, nullptr, nullptr, true, "The keyring file could not be found."},
        {"on", kdbOnly, nullptr, nullptr, true, "The stash file could not be found."},
        {"on", kdb, "99", nullptr, true, "Timeout value out of range."},
        {"on", kdb, "60001", nullptr, true, "Timeout value out of range."},
        {"on", kdb, "100", nullptr, true, ""},
        {"on", kdb, "60000", nullptr, true, ""},
        {"on", kdb, "12x", nullptr, true, "Timeout value out of range."},
        {"on", kdb, nullptr, "on", true, invalid},
        {"on", kdb, nullptr, nullptr, false, invalid},
        {nullptr, kdb, "1", nullptr, false, ""},
        {nullptr, missing, nullptr, nullptr, false, "The keyring file could not be found."},
        {nullptr, kdb, nullptr, "on", false, invalid},
    };
    for (const auto& c : cases) {
        SslConfiguration config("/p", c.secure, c.keyring.c_str(), nullptr, c.timeout, c.cms,
                                c.server);
        const std::string text = refusal(config);
        // The null check is needed because a std::string must not be built from a null pointer,
        // and the client rows have null here.
        const std::string label = std::string(c.secure ? c.secure : "(none)") + " " + c.keyring;
        // An empty string is found in any text, so a substring search would let every refusal
        // through. Rows that should pass are compared for equality instead.
        if (!*c.expected) {
            EXPECT_EQ(text, "") << label;
        } else {
            EXPECT_TRUE(contains(text, c.expected)) << label << ": " << text;
            EXPECT_TRUE(contains(text, "HCNit SslValidateConfig")) << text;
        }
    }

    // A PKCS#11 token needs its driver and token label; a password may be empty.
    SslConfiguration token("/p", nullptr, kdb.c_str(), nullptr, nullptr, nullptr, false);
    // Setting any one token part makes the others required, even when that part is an empty
    // password. The driver path is asked for before the label, so the parts are added in that
    // order to see each refusal in turn.
    token.setPkcsTokenPassword("");
    EXPECT_TRUE(contains(refusal(token), "No PKCS#11 driver path was specified."));
    token.setPkcsDriverPath("/lib/p11.so");
    EXPECT_TRUE(contains(refusal(token), "No PKCS#11 token label was specified."));
    token.setPkcsTokenLabel("tok");
    EXPECT_EQ(refusal(token), "");
    // A server never takes a token.
    SslConfiguration server("/p", "on", kdb.c_str(), nullptr, nullptr, nullptr, true);
    // The key files and secure mode are valid here, so the token label alone causes the refusal.
    server.setPkcsTokenLabel("tok");
    EXPECT_TRUE(contains(refusal(server), invalid));
}

TEST(SslConfigurationTest, TheLabelWalkTriesEachLabelOnceInByteOrder)
{
    // Before a selection is set the walk counts as finished: nothing is in progress and the next
    // label is null.
    SslConfiguration c("/p", nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(c.certificateSelectionInProgress());
    EXPECT_EQ(c.getNextCertificateLabel(), nullptr);
    // The labels go in out of order to show that the walk sorts them. The flag beside each one
    // says whether it was tried, and all three start untried.
    c.setCertificateSelection({{"b", false}, {"a", false}, {"c", false}});
    EXPECT_EQ(c.remainingUntriedCertificateCount(), 3);
    // Each call uses up one label, which is what ends the loop. The progress check must turn false
    // right after the last label, because a null result pushed into the vector would be undefined
    // behaviour.
    std::vector<std::string> walked;
    while (c.certificateSelectionInProgress()) walked.push_back(c.getNextCertificateLabel());
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.getNextCertificateLabel(), nullptr);
}

// Builds one certificate element and measures the text unless a length is given. The marker for
// "not given" is -2 and not -1, since a test below passes -1 as a declared length of its own.
SSL::hcn_cert_data_elem_t element(int id, const char* text, int length = -2)
{
    return {id, text, length == -2 ? static_cast<int>(std::string(text).size()) : length};
}

TEST(SslCertificateTest, ElementsGiveSubjectIssuerAndDescription)
{
    // An empty element 673 counts as absent, so the subject name falls back to element 610.
    const SSL::hcn_cert_data_elem_t fallback[] = {element(673, ""), element(610, "host1")};
    EXPECT_EQ(SslCertificate(fallback, 2).getSubjectName(), "host1");

    // Element 673 wins over 610 although it comes later in the array. The repeated 616 and the
    // unknown 999 are there for the checks on description and value below.
    const SSL::hcn_cert_data_elem_t preferred[] = {element(610, "host1"), element(673, "Host1"),
                                                   element(616, "CN=first"),
                                                   element(616, "CN=second"), element(999, "x")};
    SslCertificate cert(preferred, 5);
    std::string actual;
    // The comparison ignores case but needs the whole name: "HOST1" matches "Host1", while "host"
    // does not. The second argument receives the name as the certificate spells it.
    EXPECT_TRUE(cert.certSubjectValid("HOST1", actual));
    EXPECT_EQ(actual, "Host1");
    EXPECT_FALSE(cert.certSubjectValid("host", actual));
    EXPECT_TRUE(cert.isSelfSigned());  // no issuer element
    EXPECT_EQ(cert.value(999), "void");
    // Of two elements with the same id the later one is kept, hence "CN=second".
    EXPECT_EQ(cert.getTextualDescription(7), "FD: 7 [TLS: CERT_DN_PRINTABLE: CN=second]");

    const SSL::hcn_cert_data_elem_t issued[] = {element(673, "a"), element(650, "ca")};
    EXPECT_FALSE(SslCertificate(issued, 2).isSelfSigned());
    // With a null array the count of 3 must be ignored, or the constructor would read through the
    // null pointer.
    EXPECT_EQ(SslCertificate(nullptr, 3).value(610), "void");

    // An embedded NUL: the declared length is longer than the text.
    const SSL::hcn_cert_data_elem_t hidden[] = {element(673, "good.example", 20)};
    // The text has 12 characters against a declared 20. The constructor throws, so a name cut
    // short at the NUL never becomes a subject.
    EXPECT_THROW(SslCertificate(hidden, 1), SecureCommsException);
    // A negative length does not throw. The element is dropped and the name reads "void", like any
    // other absent value.
    const SSL::hcn_cert_data_elem_t negative[] = {element(673, "x", -1)};
    EXPECT_EQ(SslCertificate(negative, 1).getSubjectName(), "void");
}

TEST(SslErrorTest, CodesHaveTheirTextsAndInternalOnesAreKnown)
{
    EXPECT_STREQ(SslError::internalErrorString(902),
                 "The secure connection attempt failed.\n\nServer certificate CN discrepancy.");
    // Several codes may share one text, so a text cannot be turned back into its code.
    EXPECT_STREQ(SslError::hcnErrorString(414), SslError::hcnErrorString(404));
    EXPECT_STREQ(SslError::hcnErrorString(1),
                 "The secure connection failed.\n\nError Unspecified.");
    // A code that the internal table does not hold gets the same unspecified text as the general
    // one.
    EXPECT_STREQ(SslError::internalErrorString(406), SslError::hcnErrorString(1));
    // The project kit's own codes each have their own text.
    const std::vector<int> own = {440, 441, 442, 443, 444, 445, 446, 447};
    for (int code : own) {
        EXPECT_STRNE(SslError::hcnErrorString(code), SslError::hcnErrorString(1)) << code;
        for (int other : own) {
            if (other != code) {
                EXPECT_STRNE(SslError::hcnErrorString(code), SslError::hcnErrorString(other));
            }
        }
    }
    for (int code = 901; code <= 905; ++code)
        EXPECT_TRUE(SslError::errorIsInternal(SslError::internalErrorString(code))) << code;
    EXPECT_FALSE(SslError::errorIsInternal(SslError::hcnErrorString(406)));
    EXPECT_FALSE(SslError::errorIsInternal(nullptr));
    // The whole text is compared, so a single trailing space is enough to make it foreign.
    const std::string longer = std::string(SslError::internalErrorString(901)) + " ";
    EXPECT_FALSE(SslError::errorIsInternal(longer.c_str()));
    try {
        SslError::internalError(904, "elsewhere.cpp", 1);
        FAIL();
    } catch (const SecureCommsException& e) {
        // This works only if the exception carries the table's text unaltered as its template,
        // because errorIsInternal accepts no additions.
        EXPECT_TRUE(SslError::errorIsInternal(e.getMessageTemplate()));
        EXPECT_NE(e.getFile(), "elsewhere.cpp");
    }
}

// The kit never refuses the cipher list when it is set (it judges it at
// initialisation), so the refusal is made here: the failure names the step
// by its own text.
int (*realSetBuffer)(SSL::hcn_handle, int, const void*, int) = nullptr;
// Fails the one attribute 218 and forwards all others to the real function. It is a plain function
// put into a function pointer and can capture nothing, so realSetBuffer must be filled before the
// pointer is replaced.
int refuseCipherList(SSL::hcn_handle handle, int id, const void* value, int length)
{
    return id == 218 ? 442 : realSetBuffer(handle, id, value, length);
}

TEST(SslEnvironmentTest, AFailedCipherStepIsNamedCipherSpec)
{
    TempDir home;
    SslConfiguration config(home.path().c_str(), nullptr, (home / "k.kdb").c_str(), "label",
                            nullptr, nullptr, false);
    SSL::SslHcnWrapper* kit = SSL::SslHcnWrapper::getInstance();
    realSetBuffer = kit->hcn_attribute_set_buffer;
    kit->hcn_attribute_set_buffer = refuseCipherList;
    // Stays empty if nothing is thrown, and the search at the end then fails the test.
    std::string text;
    try {
        SSL::SslEnvironment(false).startEnvironment(&config);
    } catch (const KorvaException& e) {
        text = e.what(true);
    }
    // Put back before the expectation, as the wrapper comes from getInstance and later users of it
    // would otherwise still get the refusal.
    kit->hcn_attribute_set_buffer = realSetBuffer;
    EXPECT_TRUE(contains(text, "HCNit HCN attr set: Cipher Spec failed: ")) << text;
}

}  // namespace
