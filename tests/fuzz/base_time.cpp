// Instants as the stored records and the services' answers write them.
#include "base/time.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto instant = qov::time::parse(qov::fuzz::text(data, size));
    if (!instant) return 0;
    auto again = qov::time::parse(qov::time::to_json_text(*instant));
    QOV_FUZZ_CHECK(again && *again == *instant);
    return 0;
}
