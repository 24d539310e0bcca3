// The parsers' files call these for every edge and comparison; outside a fuzz target (the tests,
// the program, the asset packer run at build time) there is no fuzzer to report to, so they count
// nothing. A fuzz target's own hooks come first and take their place.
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
