#pragma once
// What every fuzz target shares: the entry point libFuzzer calls (and the replay runs), the input
// as text, and a check whose failure is a crash the fuzzer keeps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qov::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace qov::fuzz

#define QOV_FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::qov::fuzz::broken(#condition, __FILE__, __LINE__))
