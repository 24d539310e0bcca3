#pragma once
// A command's refusal: the text the user may be shown and, for the few refusals the page acts
// on, a code it reads instead of the text (which may change with the wording).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qov::commands {

enum class ErrorCode {
    NotARecording,  // the id is no recording id, or names no stored recording
};

// The codes' JSON names, in the enumeration's order; app/commands.json lists the same.
inline constexpr std::array<std::string_view, 1> kErrorCodeNames{"notARecording"};

inline std::string_view json_name(ErrorCode code) {
    return kErrorCodeNames[static_cast<std::size_t>(code)];
}

struct Refusal {
    std::string text;
    std::optional<ErrorCode> code;

    // Implicit: most refusals are only their text, and readers' texts pass through QOV_TRY.
    Refusal(std::string text) : text(std::move(text)) {}
    Refusal(ErrorCode code, std::string text) : text(std::move(text)), code(code) {}
};

inline Refusal not_a_recording() {
    return {ErrorCode::NotARecording, "not a recording"};
}

// What the page's host rejects with: {"message": text}, with "code" when there is one.
std::string to_json_text(const Refusal& refusal);

}  // namespace qov::commands
