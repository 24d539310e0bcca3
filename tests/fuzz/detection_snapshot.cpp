// The detection snapshot's JSON form.
#include "detection/snapshot.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qov::snapshot::Snapshot::from_json(qov::fuzz::text(data, size));
    return 0;
}
