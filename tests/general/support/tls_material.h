#ifndef KORVA_TESTS_GENERAL_TLS_MATERIAL_H
#define KORVA_TESTS_GENERAL_TLS_MATERIAL_H
// Certificates, keys and key databases made with the openssl command (and
// the key-database program korvakdb) in a temporary directory.

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "general/support/temp_dir.h"

namespace korvatest {

class TlsMaterial {
public:
    TlsMaterial() = default;
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    const std::string& dir() const { return temp_.path(); }
    std::string path(const std::string& name) const { return temp_ / name; }

    // A CA: name.pem and name.key.
    bool makeCa(const std::string& name)
    {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout " +
            q(name + ".key") + " -out " + q(name + ".pem") + " -days 2 -subj /CN=" + name +
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
    }

    // A certificate of ca for the common name cn (name.pem, name.key),
    // usable by servers and clients; san: "IP:127.0.0.1", "DNS:x" or "".
    bool makeLeaf(const std::string& name, const std::string& cn, const std::string& ca,
                  const std::string& san = "")
    {
        std::string ext =
            "extendedKeyUsage=serverAuth,clientAuth\n"
            "basicConstraints=CA:FALSE\n";
        if (!san.empty()) ext += "subjectAltName=" + san + "\n";
        TempDir::writeFile(path(name + ".ext"), ext);
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   q(name + ".key") + " -out " + q(name + ".csr") + " -subj " + q("/CN=" + cn)) &&
               run("openssl x509 -req -in " + q(name + ".csr") + " -CA " + q(ca + ".pem") +
                   " -CAkey " + q(ca + ".key") + " -set_serial " + std::to_string(++serial_) +
                   " -days 2 -extfile " + q(name + ".ext") + " -out " + q(name + ".pem"));
    }

    // A one-label key database name.kdb (the leaf under label, trusting the
    // CAs) with its stash name.sth (mode 0600).
    bool makeKdb(const std::string& name, const std::string& label, const std::string& leaf,
                 const std::vector<std::string>& cas, const std::string& password = "kdbpass")
    {
        std::string bundle;
        for (const std::string& ca : cas) bundle += TempDir::readFile(path(ca + ".pem"));
        TempDir::writeFile(path(name + ".cas"), bundle);
        if (!writeStash(name, password)) return false;
        return run("openssl pkcs12 -export -name " + q(label) + " -inkey " + q(leaf + ".key") +
                   " -in " + q(leaf + ".pem") + " -certfile " + q(name + ".cas") + " -passout " +
                   q("pass:" + password) + " -out " + q(name + ".kdb"));
    }

    // Adds the leaf under label (korvakdb add), or trusted CAs (korvakdb trust).
    bool addLabel(const std::string& name, const std::string& label, const std::string& leaf)
    {
        return run(tool() + " add " + q(name + ".kdb") + " " + q(name + ".sth") + " " + q(label) +
                   " " + q(leaf + ".pem") + " " + q(leaf + ".key"));
    }
    bool trust(const std::string& name, const std::string& ca)
    {
        return run(tool() + " trust " + q(name + ".kdb") + " " + q(name + ".sth") + " " +
                   q(ca + ".pem"));
    }

    bool writeStash(const std::string& name, const std::string& password)
    {
        TempDir::writeFile(path(name + ".sth"), password + "\n");
        return chmod(path(name + ".sth").c_str(), 0600) == 0;
    }

    bool run(const std::string& command) const
    {
        const std::string line = "cd " + q(dir()) + " && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    static std::string q(const std::string& text) { return "'" + text + "'"; }
    static std::string tool() { return std::string(KORVA_BINARY_DIR) + "/korvakdb"; }

private:
    TempDir temp_;
    int serial_ = 1000;
};

}  // namespace korvatest

#endif
