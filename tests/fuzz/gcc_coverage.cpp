// GCC's coverage instrumentation for libFuzzer. GCC emits a call per edge
// (-fsanitize-coverage=trace-pc), which the libFuzzer of LLVM 14 no longer reads; each call here
// counts its caller in a table of 8-bit counters that libFuzzer is given as its edge coverage.
// The comparisons (trace-cmp) go to libFuzzer's own hooks, but for floating point, which it
// lacks. Linked before libFuzzer with --allow-multiple-definition, so this trace-pc is the one.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kSlots];
// libFuzzer wants a "program counter" and flags per counter; the slot number stands in.
std::uintptr_t pcs[2 * kSlots];

struct Registered {
    Registered() {
        for (std::size_t i = 0; i < kSlots; ++i) pcs[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pcs, pcs + 2 * kSlots);
    }
} registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void
__sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint8_t& counter = counters[(pc ^ (pc >> 18)) & (kSlots - 1)];
    counter = static_cast<std::uint8_t>(counter + 1);
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
