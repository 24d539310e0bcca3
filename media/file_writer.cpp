#include "media/file_writer.h"

#include <fcntl.h>

#include "base/error.h"
#include "base/private_files.h"

namespace qov::opus {
namespace {

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    if (auto written = private_files::write_all(fd, bytes); !written)
        return std::unexpected(IoError{written.error().message(), written.error()});
    return {};
}

}  // namespace

std::expected<std::unique_ptr<FileWriter>, std::error_code> FileWriter::create(
    const std::filesystem::path& path) {
    // The upload holds the meeting's voices: its owner's alone, whatever the umask.
    QOV_TRY(fd, private_files::open(path, O_WRONLY | O_TRUNC));
    return std::make_unique<FileWriter>(fd);
}

FileWriter::FileWriter(int fd) : fd_(fd) {
    buffer_.reserve(kBuffer);
}

FileWriter::~FileWriter() {
    (void)flush();
}

std::expected<void, IoError> FileWriter::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kBuffer) {
        if (auto r = flush(); !r) return r;
    }
    if (bytes.size() >= kBuffer) return write_all(fd_.get(), bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<void, IoError> FileWriter::flush() {
    auto written = write_all(fd_.get(), buffer_);
    buffer_.clear();
    return written;
}

}  // namespace qov::opus
