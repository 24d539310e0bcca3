// The settings file, which a user or another program may have edited.
#include "core/settings.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qov::settings_from_text(qov::fuzz::text(data, size));
    return 0;
}
