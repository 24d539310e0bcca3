// The processing service's answers: the budget, and the limits an error answer tells of.
#include "core/cloud.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    (void)qov::cloud::parse_budget(text);
    for (std::uint16_t status : {200, 402, 403, 429, 503}) (void)qov::cloud::limit_answer(status, text);
    return 0;
}
