// URLs as meeting links and calendar entries give them; a parsed URL's text parses to itself.
#include "core/url.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    (void)qov::url::percent_decode(text);
    auto url = qov::url::parse(text);
    if (!url) return 0;
    const std::string href = url->href();
    auto again = qov::url::parse(href);
    QOV_FUZZ_CHECK(again && again->href() == href);
    return 0;
}
