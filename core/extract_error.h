#pragma once
// Why a recording's audio could not be extracted. The upload encoder fails with the same
// values, so its errors become these texts without a table of their own.
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "core/processing.h"

namespace qov {

namespace extract_error {
struct Cancelled {
    std::string display() const { return "extraction was cancelled"; }
    bool operator==(const Cancelled&) const = default;
};
struct NoAudio {
    std::string display() const {
        return std::string(processing::reason_of(processing::Final::NoAudio));
    }
    bool operator==(const NoAudio&) const = default;
};
struct Unreadable {
    std::string display() const {
        return std::string(processing::reason_of(processing::Final::Unreadable));
    }
    bool operator==(const Unreadable&) const = default;
};
struct PlaybackNotWritten {
    std::string display() const { return "the playback audio could not be written"; }
    bool operator==(const PlaybackNotWritten&) const = default;
};
struct Opus {
    std::int32_t code = 0;
    std::string display() const { return "Opus encoder error " + std::to_string(code); }
    bool operator==(const Opus&) const = default;
};
struct Io {
    std::error_code error;
    std::string display() const { return error.message(); }
    bool operator==(const Io&) const = default;
};
// The audio runs past the longest upload the service accepts; carries the upload rules' text.
struct TooLong {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const TooLong&) const = default;
};
}  // namespace extract_error

// Why a recording's audio could not be extracted; the text becomes a job's failure reason.
using ExtractError = std::variant<extract_error::Cancelled, extract_error::NoAudio,
                                  extract_error::Unreadable, extract_error::PlaybackNotWritten,
                                  extract_error::Opus, extract_error::Io, extract_error::TooLong>;

}  // namespace qov
