// The string pool as it fills: the longest single Str_Save_Ex (processor
// time of the thread) while
// --texts distinct texts are saved (the table grows under them), and the
// time of all the saves.  With --before PATH (this program built from an
// older tree) both take turns, each round in a fresh process (A B A B).
// Printed: min / median / max over the rounds.
//
//   build/release/bench/korva_strpool_bench [--texts 832352] [--rounds 7] [--before PATH]
//   korva_strpool_bench --once [--texts n]   (one run: "<longest us> <all ms>")

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_stats.h"
#include "general/strings.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Microseconds of processor time of this thread: a call's own cost, not
// the time another program had the processor meanwhile (the machine is
// shared).
double cpuMicros()
{
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int once(int texts)
{
    char name[40];
    double longest = 0;
    const Clock::time_point all = Clock::now();
    for (int i = 0; i < texts; ++i) {
        std::snprintf(name, sizeof name, "/item%d/file%d.dt", i % 977, i);
        const double t0 = cpuMicros();
        if (!Str_Save_Ex(nullptr, name)) return 1;
        longest = std::max(longest, cpuMicros() - t0);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - all).count();
    std::printf("%.1f %.1f\n", longest, ms);
    return 0;
}

bool run(const std::string& program, int texts, double* longest, double* ms)
{
    const std::string command = program + " --once --texts " + std::to_string(texts);
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return false;
    const bool read = std::fscanf(out, "%lf %lf", longest, ms) == 2;
    return ::pclose(out) == 0 && read;
}

}  // namespace

int main(int argc, char** argv)
{
    int texts = 832352;
    int rounds = 7;
    bool single = false;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--once") {
            single = true;
        } else if (a == "--texts" && i + 1 < argc) {
            texts = std::atoi(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--before" && i + 1 < argc) {
            before = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--texts n] [--rounds n] [--before PATH] [--once]\n",
                         argv[0]);
            return 2;
        }
    }
    if (single) return once(texts);
    std::vector<std::string> programs = {"/proc/self/exe"};
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) programs[0] = std::string(self, static_cast<size_t>(length));
    if (!before.empty()) programs.push_back(before);
    std::vector<std::vector<double>> longest(programs.size()), all(programs.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t p = 0; p < programs.size(); ++p) {
            double us = 0, ms = 0;
            if (!run(programs[p], texts, &us, &ms)) {
                std::fprintf(stderr, "%s failed\n", programs[p].c_str());
                return 1;
            }
            longest[p].push_back(us);
            all[p].push_back(ms);
        }
    for (size_t p = 0; p < programs.size(); ++p)
        std::printf("%d texts, %-6s: longest Str_Save_Ex %s us; all saves %s ms\n", texts,
                    p == 0 ? "korvad" : "before", benchstats::minMedianMax(longest[p]).c_str(),
                    benchstats::minMedianMax(all[p]).c_str());
    return 0;
}
