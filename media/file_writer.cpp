#include "media/file_writer.h"

#include "base/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qov::opus {
namespace {

std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code code(errno, std::generic_category());
            return std::unexpected(IoError{code.message(), code});
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<FileWriter>, std::error_code> FileWriter::create(
    const std::filesystem::path& path) {
    // The upload holds the meeting's voices: its owner's alone, whatever the umask.
    auto fd = private_files::open(path, O_WRONLY | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<FileWriter>(*fd);
}

FileWriter::FileWriter(int fd) : fd_(fd) {
    buffer_.reserve(kBuffer);
}

FileWriter::~FileWriter() {
    (void)flush();
    ::close(fd_);
}

std::expected<void, IoError> FileWriter::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kBuffer) {
        if (auto r = flush(); !r) return r;
    }
    if (bytes.size() >= kBuffer) return write_all(fd_, bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<void, IoError> FileWriter::flush() {
    auto written = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
}

}  // namespace qov::opus
