// korvakdb: the key-database program.  Adds a personal certificate under a
// label, or trusted CA certificates, to a key database, and lists what a
// key database holds.  The password comes from the stash file.
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "general/hcnkit.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: korvakdb add KDB STASH LABEL CERT.pem KEY.pem [CA.pem ...]\n"
                 "       korvakdb trust KDB STASH CA.pem ...\n"
                 "       korvakdb list KDB STASH\n");
    return 1;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "korvakdb: %s\n", what.c_str());
    return 2;
}

// Every certificate of a PEM file.
bool readCerts(const char* path, std::vector<X509*>& out)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    size_t before = out.size();
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.push_back(c);
    std::fclose(f);
    // The read loop ends when PEM_read_X509 finds no further certificate, which leaves an error in
    // OpenSSL's queue. It is cleared here so that a later call does not seem to have failed.
    ERR_clear_error();
    return out.size() > before;
}

// The caller owns the key and frees it with EVP_PKEY_free. Null stands both for a file that cannot
// be opened and for one without a readable key.
EVP_PKEY* readKey(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// Takes over cert: it is either stored in the database or, when an equal one is there already,
// freed. The caller must not use the pointer afterwards.
void addTrusted(HcnKit::KeyDatabase& db, X509* cert)
{
    for (x509_st* t : db.trusted)
        if (X509_cmp(t, cert) == 0) {
            X509_free(cert);
            return;
        }
    db.trusted.push_back(cert);
}

std::string dn(X509* cert)
{
    // Given no buffer, OpenSSL allocates the text itself, so it is copied and then released; a
    // null result becomes an empty name.
    char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string out = text ? text : "";
    OPENSSL_free(text);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return usage();
    const std::string command = argv[1];
    const std::string kdb = argv[2];
    std::string password;
    if (HcnKit::kdb_read_stash(argv[3], password)) return fail("cannot read the stash file");

    HcnKit::KeyDatabase db;
    struct stat st;
    // A missing database is no error for add and trust: db stays empty and is written out as a new
    // one at the end. Only list insists that it exists.
    const bool exists = stat(kdb.c_str(), &st) == 0;
    if (exists && HcnKit::kdb_read(kdb, password, db))
        return fail("cannot open the key database with the stash file's password");

    if (command == "list") {
        if (!exists) return fail("no such key database");
        for (const HcnKit::KdbEntry& e : db.personal)
            std::printf("personal %s %s\n", e.label.c_str(), dn(e.cert).c_str());
        for (x509_st* t : db.trusted) std::printf("trusted %s\n", dn(t).c_str());
        return 0;
    }

    int firstCa = 4;
    if (command == "add") {
        if (argc < 7) return usage();
        std::vector<X509*> certs;
        if (!readCerts(argv[5], certs)) return fail(std::string("no certificate in ") + argv[5]);
        EVP_PKEY* key = readKey(argv[6]);
        if (!key) return fail(std::string("no private key in ") + argv[6]);
        // The first certificate in the file must be the one that matches the key; any further ones
        // go to the trusted list below.
        if (X509_check_private_key(certs[0], key) != 1) {
            EVP_PKEY_free(key);
            for (X509* c : certs) X509_free(c);
            return fail("the key does not belong to the certificate");
        }
        // Adding under a label in use replaces the old entry: its key and certificate are freed,
        // and the null certificate marks it for the pass below, which drops it and keeps the
        // others in order.
        for (HcnKit::KdbEntry& e : db.personal) {
            if (e.label != argv[4]) continue;
            EVP_PKEY_free(e.key);
            X509_free(e.cert);
            e.key = nullptr;
            e.cert = nullptr;
        }
        std::vector<HcnKit::KdbEntry> kept;
        for (HcnKit::KdbEntry& e : db.personal)
            if (e.cert) kept.push_back(e);
        db.personal = kept;
        HcnKit::KdbEntry entry;
        entry.label = argv[4];
        entry.key = key;
        entry.cert = certs[0];
        db.personal.push_back(entry);
        for (size_t i = 1; i < certs.size(); ++i) addTrusted(db, certs[i]);
        firstCa = 7;
    } else if (command != "trust") {
        return usage();
    }
    for (int i = firstCa; i < argc; ++i) {
        std::vector<X509*> cas;
        if (!readCerts(argv[i], cas)) return fail(std::string("no certificate in ") + argv[i]);
        for (X509* c : cas) addTrusted(db, c);
    }
    // This is the only write, and it comes after every input has been read, so a bad PEM file or a
    // key that does not match leaves the database on disk as it was.
    if (HcnKit::kdb_write(kdb, password, db)) return fail("cannot write the key database");
    return 0;
}
