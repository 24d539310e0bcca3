// The finish of a recording over any file: it either becomes an ordinary movie, which a second
// finish leaves alone, or it is left byte for byte as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>

#include "QovmarkMac/host/ffmpeg/movie_index.h"
#include "base/fd.h"
#include "base/private_files.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string contents(int fd) {
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    QOV_FUZZ_CHECK(::pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qov::Fd fd(::memfd_create("recording", MFD_CLOEXEC));
    QOV_FUZZ_CHECK(fd);
    QOV_FUZZ_CHECK(qov::private_files::write_all(fd.get(), std::span(data, size)));
    const std::string_view input = qov::fuzz::text(data, size);
    if (!QovmarkMac::host::ff::indexFragmentedMovie(fd.get()).empty()) {
        QOV_FUZZ_CHECK(contents(fd.get()) == input);
        return 0;
    }
    // The index went after the fragments, and one header at the front took them in.
    const std::string finished = contents(fd.get());
    QOV_FUZZ_CHECK(finished.size() > size);
    QOV_FUZZ_CHECK(!QovmarkMac::host::ff::indexFragmentedMovie(fd.get()).empty());
    QOV_FUZZ_CHECK(contents(fd.get()) == finished);
    return 0;
}
