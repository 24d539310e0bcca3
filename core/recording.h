#pragma once
// The recording identifier, and the stored outcome and processing preference of a catalogued
// recording.
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json_fwd.h"

namespace qov {

struct UuidError {
    std::string message;
    std::string display() const { return message; }
    bool operator==(const UuidError&) const = default;
};

// A random (version 4) UUID; its text is the hyphenated lower-case form.
class RecordingId {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // 16 random bytes with the version and variant bits of RFC 4122.
    static RecordingId generate();

    // Hyphenated (36), plain hexadecimal (32), braced (38) or urn:uuid: (45) text, hex digits
    // in either case.
    static std::expected<RecordingId, UuidError> parse(std::string_view text);

    static RecordingId from_bytes(const Bytes& bytes) { return RecordingId(bytes); }

    std::string text() const;
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const RecordingId&) const = default;
    auto operator<=>(const RecordingId&) const = default;

  private:
    explicit RecordingId(const Bytes& bytes) : bytes_(bytes) {}
    Bytes bytes_{};
};

// "RecordingId(<hyphenated text>)".
std::string describe(const RecordingId& id);
json::Value to_json(const RecordingId& id);

// How much of a recording's time has no new picture, and how much no sound, because the machine
// could not keep up while it was recorded. The file keeps that time as a held picture or silence.
struct Loss {
    std::chrono::milliseconds picture{0};
    std::chrono::milliseconds sound{0};
    bool any() const { return picture.count() > 0 || sound.count() > 0; }
    bool operator==(const Loss&) const = default;
};

// Beyond a year is no figure a recording can have: the writer keeps less, the reader refuses more.
inline constexpr std::chrono::milliseconds kLongestLoss{365LL * 24 * 3600 * 1000};

// A loss from the native module's seconds; negative, unreadable or too large figures count as
// none, and a part of a millisecond as a whole one.
Loss loss_from_seconds(double picture, double sound);
// {"picture_ms": n, "sound_ms": n}
json::Value to_json(const Loss& lost);
// As the interface shows it: {"pictureSeconds": n, "soundSeconds": n} in whole seconds, a started
// second counting whole so that a moment's loss never reads as none; null when nothing was lost.
json::Value loss_view_json(const Loss& lost);
// The whole seconds shown for a lost time: a started second counts whole.
std::int64_t shown_seconds(std::chrono::milliseconds lost);
json::Read<Loss> loss_from_json(const json::Value& value, std::string_view record,
                                std::string_view path);

// Why a capture ended before it was saved, as a code that the page words for people; the reason
// beside it is the log's text. Rows written before the code read as `Unknown`.
enum class StopCause : std::uint8_t {
    Unknown,
    DiskFull,
    WriteFailed,
    CaptureFailed,
    NoPermission,
    NoDisplay,
    Quit,   // the program was quit and its wait for the file ran out
    Crash,  // the program ended while it recorded, without a quit
};

// "unknown", "diskFull", "writeFailed", "captureFailed", "noPermission", "noDisplay", "quit",
// "crash".
std::string_view json_name(StopCause cause);
std::optional<StopCause> parse_stop_cause(std::string_view name);
// The optional member "cause" of a stored record; absent is `Unknown`.
json::Read<StopCause> stop_cause_member(const json::Object& object);

// The stored outcome of a capture; `lost` is written only when some time was lost and `cause`
// only when known, so rows without them read as before and older readers skip them.
namespace recording_state {
struct Complete {
    Loss lost{};
    bool operator==(const Complete&) const = default;
};
struct Incomplete {
    std::string reason;
    Loss lost{};
    StopCause cause = StopCause::Unknown;
    bool operator==(const Incomplete&) const = default;
};
}  // namespace recording_state

using RecordingState = std::variant<recording_state::Complete, recording_state::Incomplete>;

json::Value to_json(const RecordingState& state);
json::Read<RecordingState> recording_state_from_json(const json::Value& value,
                                                     std::string_view record,
                                                     std::string_view path = {});
// Reads the JSON text of the `state` column.
json::Read<RecordingState> parse_recording_state(std::string_view text);

enum class ProcessingPreference : std::uint8_t { Auto, Skip };

struct UnknownProcessingPreference {
    std::string display() const { return "unknown processing preference"; }
    bool operator==(const UnknownProcessingPreference&) const = default;
};

std::string_view text_of(ProcessingPreference preference);
std::expected<ProcessingPreference, UnknownProcessingPreference> parse_processing_preference(
    std::string_view text);

}  // namespace qov

template <>
struct std::hash<qov::RecordingId> {
    std::size_t operator()(const qov::RecordingId& id) const noexcept {
        std::uint64_t h = 1469598103934665603ULL;
        for (std::uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ULL;
        return static_cast<std::size_t>(h);
    }
};
