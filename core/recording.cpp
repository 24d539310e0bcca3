/*
 * Converts recording identifiers, lost-time figures, stop causes, stored recording outcomes and
 * processing preferences to and from text and JSON. RecordingId::parse picks a layout by text
 * length, strips the braces or the urn prefix, and hands the remaining hex digits to read_digits,
 * which packs them into 16 bytes; text() writes the hyphenated lower-case form back. Loss figures
 * pass through three scales: seconds from the native side, milliseconds in storage, and whole
 * seconds for display. A recording state is stored as an object whose kind member selects the
 * variant when read, and lost and cause are written only when they carry something.
 */
#include "core/recording.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstring>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"

namespace qov {
namespace {

bool is_hyphen_position(std::size_t i) {
    // In the 8-4-4-4-12 layout the hyphens sit at 8, 13 (8+4+1), 18 and 23; every other index
    // holds a hex digit.
    return i == 8 || i == 13 || i == 18 || i == 23;
}

UuidError bad_character(std::size_t at) {
    return UuidError{"invalid UUID character at byte " + std::to_string(at)};
}

// Reads `digits` (32 hex digits, or the 36-character hyphenated form) starting at byte `offset`
// of the whole text, so that messages point into what the caller gave.
std::expected<RecordingId, UuidError> read_digits(std::string_view digits, std::size_t offset) {
    // parse only ever passes 32 or 36 characters here, so 36 means four hyphens plus 32 digits,
    // and either way exactly 32 digits fill the 16 bytes.
    const bool hyphenated = digits.size() == 36;
    RecordingId::Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (hyphenated && is_hyphen_position(i)) {
            if (c != '-') {
                return std::unexpected(UuidError{"invalid UUID: expected a hyphen at byte " +
                                                 std::to_string(offset + i)});
            }
            continue;
        }
        const int v = ascii::hex_value(c);
        if (v < 0) return std::unexpected(bad_character(offset + i));
        // nibble counts hex digits only, skipping hyphens, so it runs 0 to 31 and the byte index
        // stays within 0 to 15.
        auto& byte = bytes[nibble / 2];
        // An even nibble starts a byte as its high half and an odd one ORs into the low half: for
        // "a7", 'a' stores 0xa0 and '7' then makes 0xa7.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    // The version and variant bits are not checked, so any 128-bit value in a valid layout is
    // accepted.
    return RecordingId::from_bytes(bytes);
}

bool starts_with_urn_prefix(std::string_view text) {
    constexpr std::string_view prefix = "urn:uuid:";
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        // Only the prefix is folded to lower case, so "URN:UUID:" matches as well as "urn:uuid:".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

RecordingId RecordingId::generate() {
    uuid_t raw;
    uuid_generate_random(raw);
    Bytes bytes{};
    std::memcpy(bytes.data(), raw, bytes.size());
    // libuuid sets these already; keep the guarantee independent of the library.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return RecordingId(bytes);
}

std::expected<RecordingId, UuidError> RecordingId::parse(std::string_view text) {
    switch (text.size()) {
        case 32:
        case 36:
            return read_digits(text, 0);
        case 38:
            // A wrong brace is reported at its own byte, 0 for the opening one or 37 for the
            // closing one.
            if (text.front() != '{') return std::unexpected(bad_character(0));
            if (text.back() != '}') return std::unexpected(bad_character(37));
            // The inner 36 characters are read with offset 1, so errors still point at bytes of
            // the braced text.
            return read_digits(text.substr(1, 36), 1);
        case 45:
            if (!starts_with_urn_prefix(text)) {
                return std::unexpected(UuidError{"invalid UUID: expected the prefix urn:uuid:"});
            }
            // Removing the 9-character prefix from 45 leaves 36 characters, read as the hyphenated
            // form with offsets shifted by 9.
            return read_digits(text.substr(9), 9);
        default:
            return std::unexpected(
                UuidError{"invalid UUID length: expected 32, 36, 38 or 45 characters, found " +
                          std::to_string(text.size())});
    }
}

std::string RecordingId::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping: 32 digits and 4
        // hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0x0F];
    }
    return out;
}

std::string describe(const RecordingId& id) {
    return "RecordingId(" + id.text() + ")";
}

json::Value to_json(const RecordingId& id) {
    return id.text();
}

Loss loss_from_seconds(double picture, double sound) {
    // A figure beyond the longest is a fault, not a loss.
    constexpr double kLimit = std::chrono::duration<double>(kLongestLoss).count();
    auto millis = [](double seconds) {
        // Negated comparisons also catch NaN, because every comparison with NaN is false; zero,
        // negative and figures of a year or more all give 0 ms.
        if (!(seconds > 0) || !(seconds < kLimit)) return std::chrono::milliseconds(0);
        // Rounding up keeps a fraction of a millisecond as a whole one: 0.0012 s is 1.2 ms and is
        // stored as 2 ms.
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
    };
    return Loss{millis(picture), millis(sound)};
}

json::Value to_json(const Loss& lost) {
    json::Value out = json::Value::object();
    out["picture_ms"] = lost.picture.count();
    out["sound_ms"] = lost.sound.count();
    return out;
}

std::int64_t shown_seconds(std::chrono::milliseconds lost) {
    // Adding 999 before the integer division rounds up: 1 ms shows as 1 s, 1000 ms as 1 s and 1001
    // ms as 2 s; zero or negative shows as 0.
    return lost.count() <= 0 ? 0 : (lost.count() + 999) / 1000;
}

json::Value loss_view_json(const Loss& lost) {
    if (!lost.any()) return nullptr;
    json::Value out = json::Value::object();
    out["pictureSeconds"] = shown_seconds(lost.picture);
    out["soundSeconds"] = shown_seconds(lost.sound);
    return out;
}

json::Read<Loss> loss_from_json(const json::Value& value, std::string_view record,
                                std::string_view path) {
    QOV_TRY(object, json::Object::of(value, std::string(record), std::string(path)));
    const auto figure = [&](std::string_view member) -> json::Read<std::chrono::milliseconds> {
        // The count is read unsigned, so a negative value fails inside required; the year cap
        // keeps the cast to a signed count below from overflowing.
        QOV_TRY(ms, object.required<std::uint64_t>(member));
        if (ms > static_cast<std::uint64_t>(kLongestLoss.count()))
            return std::unexpected(object.error(member, "is longer than a year"));
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    };
    // Picture is read before sound, so when both are bad the picture error is the one reported.
    QOV_TRY(picture, figure("picture_ms"));
    QOV_TRY(sound, figure("sound_ms"));
    return Loss{picture, sound};
}

namespace {
// Indexed by the StopCause value, so this order must match the enum's declaration order, Unknown
// at 0 through Crash at 7.
constexpr std::array<std::string_view, 8> kStopCauses = {
    "unknown",      "diskFull",  "writeFailed", "captureFailed",
    "noPermission", "noDisplay", "quit",        "crash"};
}  // namespace

std::string_view json_name(StopCause cause) {
    // at() throws std::out_of_range for a value outside the table rather than reading past its
    // end.
    return kStopCauses.at(static_cast<std::size_t>(cause));
}

std::optional<StopCause> parse_stop_cause(std::string_view name) {
    for (std::size_t i = 0; i < kStopCauses.size(); ++i)
        if (kStopCauses[i] == name) return static_cast<StopCause>(i);
    return std::nullopt;
}

json::Read<StopCause> stop_cause_member(const json::Object& object) {
    QOV_TRY(name, object.optional<std::string>("cause"));
    // An absent cause reads as Unknown, while a cause that is present but unrecognised is an
    // error.
    if (!name) return StopCause::Unknown;
    auto cause = parse_stop_cause(*name);
    if (!cause) return std::unexpected(object.error("cause", "names an unknown cause"));
    return *cause;
}

json::Value to_json(const RecordingState& state) {
    json::Value out = json::Value::object();
    const Loss* lost = nullptr;
    if (const auto* incomplete = std::get_if<recording_state::Incomplete>(&state)) {
        out["kind"] = "incomplete";
        out["reason"] = incomplete->reason;
        // Unknown is left out, and stop_cause_member reads an absent cause back as Unknown, so the
        // value survives a round trip.
        if (incomplete->cause != StopCause::Unknown) out["cause"] = json_name(incomplete->cause);
        lost = &incomplete->lost;
    } else {
        out["kind"] = "complete";
        lost = &std::get<recording_state::Complete>(state).lost;
    }
    // A loss with both figures at zero is written without lost and reads back as Loss{}.
    if (lost->any()) out["lost"] = to_json(*lost);
    return out;
}

json::Read<RecordingState> recording_state_from_json(const json::Value& value,
                                                     std::string_view record,
                                                     std::string_view path) {
    QOV_TRY(object, json::Object::of(value, std::string(record), std::string(path)));
    QOV_TRY(kind, object.required<std::string>("kind"));
    // The lambda passes the member's own path `at`, so loss errors name where lost sits; a
    // malformed lost fails even for a complete state.
    QOV_TRY(lost, object.optional_with("lost", [&](const json::Value& v, const std::string& at) {
        return loss_from_json(v, record, at);
    }));
    if (kind == "complete") return recording_state::Complete{lost.value_or(Loss{})};
    if (kind == "incomplete") {
        // reason is required only for the incomplete variant.
        QOV_TRY(reason, object.required<std::string>("reason"));
        QOV_TRY(cause, stop_cause_member(object));
        return recording_state::Incomplete{std::move(reason), lost.value_or(Loss{}), cause};
    }
    return std::unexpected(object.error("kind", "names an unknown variant"));
}

json::Read<RecordingState> parse_recording_state(std::string_view text) {
    constexpr std::string_view record = "recording state";
    QOV_TRY(value, json::parse(text, record));
    return recording_state_from_json(value, record);
}

std::string_view text_of(ProcessingPreference preference) {
    // Any value other than Skip is written as "auto".
    return preference == ProcessingPreference::Skip ? "skip" : "auto";
}

std::expected<ProcessingPreference, UnknownProcessingPreference> parse_processing_preference(
    std::string_view text) {
    if (text == "auto") return ProcessingPreference::Auto;
    if (text == "skip") return ProcessingPreference::Skip;
    return std::unexpected(UnknownProcessingPreference{});
}

}  // namespace qov
