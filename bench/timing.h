#pragma once
// Wall and CPU time of benchmark runs and their medians. The CPU time is the running thread's,
// which a machine busy with other work disturbs less than the wall time.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qov::bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The one figure of a measure taken in pairs, each pair run side by side: the median of the
// per-pair ratios ours/reference with their spread. Two runs side by side share the machine's
// drift, so their ratio is steadier than the ratio of each side's median.
struct PairRatio {
    double median = 0, lowest = 0, highest = 0;
    std::size_t pairs = 0;
};

inline PairRatio pair_ratio(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        if (reference[i] > 0) r.push_back(ours[i] / reference[i]);
    if (r.empty()) return {};
    std::sort(r.begin(), r.end());
    const std::size_t n = r.size();
    return {n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2, r.front(), r.back(), n};
}

// Wall and CPU milliseconds of each run.
struct Times {
    std::vector<double> wall, cpu;

    template <class F>
    void add(F&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_ms();
        f();
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(ms(std::chrono::steady_clock::now() - t0));
    }
    double wall_median() const { return median(wall); }
    double cpu_median() const { return median(cpu); }
};

}  // namespace qov::bench
