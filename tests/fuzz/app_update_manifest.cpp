// The release manifest the update endpoint serves.
#include "app/update/update_manifest.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    // Parsed once for every input; the dereference relies on this fixed text parsing.
    static const qov::updates::Version running = *qov::updates::Version::parse("0.1.12");
    // Each input is read with loopback off and on, since loopback is passed to allowed_url.
    for (bool loopback : {false, true}) {
        auto release = qov::updates::read_manifest(text, running, qov::updates::kPlatform, loopback);
        // Skips both errors and an empty result, meaning no release is offered.
        if (!release || !*release) continue;
        QOV_FUZZ_CHECK(qov::updates::allowed_url((*release)->url, loopback));
        auto version = qov::updates::Version::parse((*release)->version);
        // An offered release must parse and be strictly newer than the running version.
        QOV_FUZZ_CHECK(version && *version > running);
    }
    // Any version parsed from raw input must equal itself.
    if (auto version = qov::updates::Version::parse(text)) QOV_FUZZ_CHECK(*version == *version);
    return 0;
}
