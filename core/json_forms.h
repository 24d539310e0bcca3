#pragma once
// Shared JSON pieces of the domain records: enumeration name tables and instants.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace qov::forms {

// One row of an enumeration's table, indexed by the value: its JSON name and variant name.
struct Name {
    std::string_view json;
    std::string_view variant;
};

template <class E, std::size_t N>
constexpr const Name& entry(const std::array<Name, N>& table, E value) {
    // Values come only from the enumeration itself, so the index is always in range.
    return table[static_cast<std::size_t>(value)];
}

using json::where;

// Reads a bare JSON string naming one value; the message lists the accepted names but never
// repeats the value it was given.
template <class E, std::size_t N>
json::Read<E> read_enum(const std::array<Name, N>& table, const json::Value& v,
                        std::string_view record, std::string_view path) {
    if (!v.is_string()) return std::unexpected(json::type_error(record, path, "a string", v));
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].json == text) return static_cast<E>(i);
    }
    std::string message = where(record, path) + " must be one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) message += ", ";
        // Appended piece by piece: GCC 12 warns, wrongly, of overlap in "..." + a temporary.
        message += '"';
        message += table[i].json;
        message += '"';
    }
    return std::unexpected(json::JsonError{std::move(message)});
}

// RFC 3339 text with any offset.
inline json::Read<Instant> read_instant(const json::Value& v, std::string_view record,
                                        std::string_view path) {
    if (!v.is_string()) return std::unexpected(json::type_error(record, path, "a string", v));
    auto t = time::parse(v.get_ref<const std::string&>());
    if (!t)
        return std::unexpected(json::JsonError{where(record, path) + " must be an RFC 3339 time"});
    return *t;
}

inline json::Value write_instant(Instant t) {
    return time::to_json_text(t);
}

// A text inside a diagnostic rendering: quoted and escaped as in JSON.
inline std::string quote(std::string_view text) {
    return json::write(json::Value(std::string(text)));
}

}  // namespace qov::forms
