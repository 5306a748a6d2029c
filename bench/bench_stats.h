#ifndef KORVA_BENCH_BENCH_STATS_H
#define KORVA_BENCH_BENCH_STATS_H
// Shared by the benchmarks: figures of the rounds as "min / median / max".

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace benchstats {

inline std::string minMedianMax(std::vector<double> v, const char* format = "%.1f / %.1f / %.1f")
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char t[96];
    std::snprintf(t, sizeof t, format, v.front(), v[v.size() / 2], v.back());
    return t;
}

}  // namespace benchstats

#endif
