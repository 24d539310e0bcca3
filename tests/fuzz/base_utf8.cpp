// UTF-8 decoding of whatever bytes arrive, and the event log's escaping of them.
#include "base/log.h"
#include "base/utf8.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = qov::fuzz::text(data, size);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = qov::utf8::step(bytes, at);
        QOV_FUZZ_CHECK(step.length >= 1 && at + step.length <= bytes.size());
        at += step.length;
    }
    (void)qov::utf8::trim(qov::utf8::lossy(bytes));
    const std::string line = qov::log::format_line(qov::Instant{}, qov::log::Level::Info, "fuzz",
                                                   "m", {qov::log::text("t", bytes),
                                                         qov::log::raw("r", bytes)});
    // One event, one line, whatever the values hold.
    QOV_FUZZ_CHECK(line.find('\n') == line.size() - 1 && line.find('\r') == std::string::npos);
    return 0;
}
