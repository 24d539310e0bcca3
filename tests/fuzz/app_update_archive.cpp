// The update package: every entry check, with limits small enough to reach.
#include "app/update/update_archive.h"
#include "tests/fuzz/fuzz.h"

// Limits small enough for fuzzed input to exceed; a rejection must explain itself, and every
// accepted entry must be relative, free of parent steps and within max_entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qov::updates::ArchiveLimits limits;
    limits.max_entry = 1 << 16;
    limits.max_total = 1 << 18;
    limits.max_entries = 256;
    auto entries = qov::updates::check_archive({data, size}, "bin/qovmark", limits);
    if (!entries) {
        QOV_FUZZ_CHECK(!entries.error().display().empty());
        return 0;
    }
    for (const auto& entry : *entries) {
        QOV_FUZZ_CHECK(!entry.path.starts_with('/'));
        // Wrapping the path in slashes lets one search find a ".." at the start, at the end or as
        // the whole path.
        QOV_FUZZ_CHECK(("/" + entry.path + "/").find("/../") == std::string::npos);
        QOV_FUZZ_CHECK(entry.size <= limits.max_entry);
    }
    return 0;
}
