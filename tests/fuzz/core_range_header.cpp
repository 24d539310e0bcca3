// The Range header of a media request, against files of a few sizes.
#include "core/cloud.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header = qov::fuzz::text(data, size);
    constexpr std::uint64_t kMaximum = 1 << 20;
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                 std::uint64_t{5} << 30, ~std::uint64_t{0}}) {
        auto range = qov::cloud::byte_range(header, length, kMaximum);
        if (!range) continue;
        QOV_FUZZ_CHECK(range->first <= range->last);
        QOV_FUZZ_CHECK(range->last < length || length == 0);
        QOV_FUZZ_CHECK(range->last - range->first < kMaximum);
    }
    return 0;
}
