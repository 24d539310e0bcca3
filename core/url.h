#pragma once
// A URL parser that reads and serialises URLs the way web browsers do (the WHATWG URL
// Standard's basic parser without a base URL). Hosts must be ASCII: international domain
// names are refused rather than converted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::url {

struct ParseError {
    std::string message;
    std::string display() const { return message; }
    bool operator==(const ParseError&) const = default;
};

struct Url {
    std::string scheme;  // lower-case, without the ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;      // serialised: domain, dotted IPv4 or "[...]" IPv6
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::vector<std::string> path;        // segments, percent-encoded; see opaque_path
    bool opaque_path = false;             // "mailto:x": path holds one opaque string
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    bool special() const;
    std::string pathname() const;
    // The whole URL in its normalised text form.
    std::string href() const;

    bool operator==(const Url&) const = default;
};

std::expected<Url, ParseError> parse(std::string_view input);

// Decodes every "%XX" with two hex digits; other bytes pass through unchanged.
std::string percent_decode(std::string_view text);

// A name or value of an application/x-www-form-urlencoded body: a space is "+", every byte but
// ASCII letters, digits and "*-._" is percent-encoded.
std::string form_encode(std::string_view text);

// The default port of a special scheme; none for other schemes and "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qov::url
