#pragma once
// Names of recording files: the hidden temporary file, the base name from start time and title,
// and the move into place that never replaces an existing file.
#include <date/tz.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/time.h"

namespace QovmarkMac {

// "YYYY-MM-DD HHMM <title>" in the given zone; a null zone is UTC.
std::string recordingBaseName(qov::Instant startedAt, std::string_view title,
                              const date::time_zone* timeZone);
std::string fileSystemTitle(std::string_view title);
// "<folder>/.qovmark-<UUID>.mp4"
std::filesystem::path temporaryRecordingURL(const std::filesystem::path& folder);
// Whether the file's name is one that temporaryRecordingURL makes.
bool isTemporaryRecording(const std::filesystem::path& file);
// Tries "<base>.mp4", then "<base> 2.mp4" to "<base> 99.mp4".
std::expected<std::filesystem::path, std::error_code> moveRecording(
    const std::filesystem::path& file, const std::filesystem::path& folder,
    std::string_view baseName);

// A new random UUID, upper-case hyphenated.
std::string upperCaseUUID();

}  // namespace QovmarkMac
