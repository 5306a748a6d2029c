// korvad-setoption: sets one server setting of a running korvad through the
// protocol (Admin SetOption), as a client that creates a database does.
//
//   korvad-setoption [-H host] [-p port] [-t seconds] name value
//
// -t waits up to that many seconds for the server to accept connections.
// Exit status 0 when the setting was stored, 1 on failure, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "database/dbclient.h"
#include "general/strings.h"
#include "general/sys_if.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: korvad-setoption [-H host] [-p port] [-t seconds] name value\n");
    return 2;
}

bool parsePort(const char* text, unsigned short& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value <= 0 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    long waitSeconds = 0;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:t:")) != -1) {
        switch (opt) {
        case 'H': host = optarg; break;
        case 'p':
            if (!parsePort(optarg, port)) return usage();
            break;
        case 't': waitSeconds = std::strtol(optarg, nullptr, 10); break;
        default: return usage();
        }
    }
    if (argc - optind != 2 || port == 0) return usage();
    const char* name = argv[optind];
    const char* value = argv[optind + 1];

    char localHost[256] = "";
    if (gethostname(localHost, sizeof localHost - 1) != 0) std::strcpy(localHost, "localhost");
    const char* user = std::getenv("USER") ? std::getenv("USER") : "korvad-setoption";

    KorvadProtocol::DbClient client;
    const char* failed = nullptr;
    for (long waited = 0;; ++waited) {
        failed = client.connect(port, host.c_str(), user, localHost, -1, nullptr);
        if (!failed || waited >= waitSeconds) break;
        sleep(1);
    }
    if (failed) {
        std::fprintf(stderr, "korvad-setoption: cannot connect to %s:%u: %s\n", host.c_str(),
                     static_cast<unsigned>(port), failed);
        return 1;
    }
    failed = client.setServerOption(name, value);
    client.disconnect();
    if (failed) {
        std::fprintf(stderr, "korvad-setoption: setting %s failed: %s\n", name, failed);
        return 1;
    }
    return 0;
}
