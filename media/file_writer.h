#pragma once
// The upload file behind an 8192-byte buffer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "media/opus.h"

namespace qov::opus {

class FileWriter : public Writer {
  public:
    static constexpr std::size_t kBuffer = 8192;

    // Creates or truncates the file, made 0600 whatever the umask.
    static std::expected<std::unique_ptr<FileWriter>, std::error_code> create(
        const std::filesystem::path& path);
    // Takes ownership of an open descriptor.
    explicit FileWriter(int fd);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> flush() override;

  private:
    Fd fd_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace qov::opus
