// The strict JSON reader every record goes through; what it reads, written again, reads the same.
#include "base/json.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    for (bool keep : {false, true}) {
        auto value = qov::json::parse(text, "fuzz", {keep});
        if (!value || keep) continue;
        const std::string again = qov::json::write(*value);
        auto reread = qov::json::parse(again, "fuzz");
        QOV_FUZZ_CHECK(reread && qov::json::write(*reread) == again);
    }
    return 0;
}
