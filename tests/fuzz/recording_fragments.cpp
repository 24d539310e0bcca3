// Where a recording's fragments lie, as the reader finds them to read a few at a time: in the
// file, in order, behind the head.
#include <sys/mman.h>

#include <span>

#include "QovmarkMac/host/ffmpeg/demuxer.h"
#include "base/fd.h"
#include "base/private_files.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qov::Fd fd(::memfd_create("recording", MFD_CLOEXEC));
    QOV_FUZZ_CHECK(fd);
    QOV_FUZZ_CHECK(qov::private_files::write_all(fd.get(), std::span(data, size)));
    const auto found = QovmarkMac::host::ff::findFragments(fd.get());
    if (!found) return 0;
    const auto end = static_cast<std::int64_t>(size);
    QOV_FUZZ_CHECK(found->starts.size() >= 2);
    QOV_FUZZ_CHECK(found->head >= 0 && found->head <= found->starts.front());
    for (std::size_t i = 1; i < found->starts.size(); ++i)
        QOV_FUZZ_CHECK(found->starts[i - 1] < found->starts[i]);
    QOV_FUZZ_CHECK(found->starts.back() <= end);
    return 0;
}
