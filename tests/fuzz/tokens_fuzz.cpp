// Fuzzes the token stream reader: a program of reader calls, taken from the
// end of the input, runs over a stream made from its start.
//
// The last byte picks the source: 0 a memory text, 1 a real file with the
// bytes as they are (plain or "BINDATA " with whatever follows), 2 a real
// file whose bytes after the 8-byte signature are deflated behind
// "BINDATA ", so the compressed reader sees well-formed zlib data.  Each
// later byte from the end is one reader call.  Afterwards the stream is read
// to its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "database/DBFILE.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "generic/Message.h"
#include "tests/fuzz/fuzz_tempdir.h"

namespace {

std::string dir;
std::string path;

const char* const names[] = {"Lock", "Sequence", "Username", "Info", "", "A", "Lock ", nullptr};

const char* nameOf(uint8_t b)
{
    const size_t n = sizeof names / sizeof names[0];
    if (b % (n + 1) == n) return T_EndToken;
    return names[b % (n + 1)];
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

void writeFile(const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
        std::abort();
    }
}

// One reader call.  The class calls throw a Message on bad input; anything
// else thrown is a fault.
void step(const TokenReader& r, uint8_t op, uint8_t arg, std::string& nestedText)
{
    try {
        switch (op % 22) {
        case 0: is_token(nameOf(arg)); break;
        case 1: get_token(nameOf(arg)); break;
        case 2: skip_token(); break;
        case 3: {
            int v;
            getInteger(v);
            break;
        }
        case 4: {
            double v;
            getReal(v);
            break;
        }
        case 5: Str_Delete_Ex(nullptr, get_string(nullptr)); break;
        case 6: std::free(get_string_no_string_table()); break;
        case 7: {
            std::string t;
            get_text(arg * 37 - 1, t);
            break;
        }
        case 8: Str_Delete_Ex(nullptr, read_line()); break;
        case 9: skip_line(); break;
        case 10:
            got_eof();
            token_read_failed();
            token_getDataFormatVersion();
            break;
        case 11: r.readText(); break;
        case 12: r.expectText(nameOf(arg)); break;
        case 13: r.expectString(nameOf(arg)); break;
        case 14: r.expectInteger(nameOf(arg)); break;
        case 15: r.readIntegerStrict(); break;
        case 16: std::free(r.readStringToHeap()); break;
        case 17: {
            TokenReader::Helper record(r, nameOf(arg));
            r.skip();
            break;
        }
        case 18: {
            // A nested stream over the rest of the input: the outer one
            // must resume where it was.
            TokenReader inner(nestedText);
            for (int i = 0; i < (arg & 7) && !inner.eof(); ++i) inner.skip();
            break;
        }
        case 19: {
            std::string v;
            get_string_value(v);
            break;
        }
        case 20: r.readBool(); break;
        case 21: {
            int length = arg;
            r.readText(length);
            break;
        }
        }
    } catch (const Message&) {}
}

void readAll(const TokenReader& r, const std::vector<uint8_t>& program, std::string& nestedText)
{
    for (size_t i = 0; i + 1 < program.size(); i += 2)
        step(r, program[i], program[i + 1], nestedText);
    for (int i = 0; i < 1000000 && !got_eof() && !token_read_failed(); ++i) skip_token();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = fuzzsupport::makeScratchDir("tokens");
    path = dir + "/stream.dt";
    Debug::Logger::getLogger()->start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024 * 1024) return 0;
    FuzzedDataProvider in(data, size);
    const int source = in.ConsumeIntegralInRange(0, 2);
    std::vector<uint8_t> program;
    const size_t steps = in.ConsumeIntegralInRange<size_t>(0, 64);
    for (size_t i = 0; i < 2 * steps && in.remaining_bytes() > 0; ++i) {
        program.push_back(in.ConsumeIntegral<uint8_t>());
    }
    std::string text = in.ConsumeRemainingBytesAsString();
    std::string nestedText = text.substr(text.size() / 2);

    if (source == 0) {
        TokenReader r(text);
        readAll(r, program, nestedText);
    } else {
        if (source == 2 && text.size() >= 8) text = "BINDATA " + deflated(text.substr(8));
        writeFile(text);
        {
            TokenReader r(path.c_str(), true);
            if (r.isOpen()) readAll(r, program, nestedText);
        }
        ::unlink((path + ".bak").c_str());
    }
    if (token_current() != nullptr) {
        std::fprintf(stderr, "a reader left its stream open\n");
        std::abort();
    }
    return 0;
}
