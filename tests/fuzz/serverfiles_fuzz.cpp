// Fuzzes the readers of the server's own files in a real data directory:
// the input is written as the settings file and as the administrator
// password record, and both are read.  A record that reads as usable must
// fit its buffers; reading never leaves a stream open.
//
// Byte 0 bit 0: deflate the bytes after the 8-byte signature behind
// "BINDATA ", as the server writes its files; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <zlib.h>

#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/debug.h"
#include "tests/fuzz/fuzz_tempdir.h"

using namespace KorvadProtocol;

namespace {

std::string dir;

void writeFile(const std::string& name, const std::string& bytes)
{
    const std::string path = dir + "/" + name + "." + DB_data_ext + DB_current_suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
        std::abort();
    }
}

std::string deflated(const std::string& plain)
{
    uLongf room = compressBound(plain.size());
    std::string out(room, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &room,
                  reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 1) != Z_OK) {
        std::abort();
    }
    out.resize(room);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = fuzzsupport::makeScratchDir("server");
    db_data_dir = dir.c_str();
    Debug::Logger::getLogger()->start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256 * 1024) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) && text.size() >= 8) text = "BINDATA " + deflated(text.substr(8));

    writeFile(DB_settings_file, text);
    settings.clear();
    db_readSettings();
    if (token_current()) std::abort();

    writeFile(DB_data_file, text);
    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    unsigned ok = 0;
    unsigned legacy = 0;
    db_password_info(1, &ok, &legacy);
    if (token_current()) std::abort();
    if (ok && dbasepasswdhash[sizeof dbasepasswdhash - 1] != 0) {
        std::fprintf(stderr, "password digest fills its buffer without an end\n");
        std::abort();
    }
    return 0;
}
