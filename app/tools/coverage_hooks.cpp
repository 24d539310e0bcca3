// The fuzz build instruments the libraries for coverage, and the asset packer, which links the
// base library, runs at build time with no fuzzer to report to: its hooks count nothing.
#include <cstdint>

#define QOV_NO_HOOK extern "C" __attribute__((no_sanitize_coverage)) void

QOV_NO_HOOK __sanitizer_cov_trace_pc() {}
QOV_NO_HOOK __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
QOV_NO_HOOK __sanitizer_cov_trace_cmpf(float, float) {}
QOV_NO_HOOK __sanitizer_cov_trace_cmpd(double, double) {}
QOV_NO_HOOK __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
