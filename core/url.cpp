#include "core/url.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/utf8.h"

namespace qov::url {
namespace {

constexpr char kEof = '\0';  // stands for the end of input; NUL itself is never looked up by value

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return ascii::hex_value(c) >= 0;
}
using ascii::hex_value;
using ascii::lower;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

bool in_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::Form:
            return !(is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_');
    }
    return true;
}

// Input bytes are UTF-8, so encoding byte by byte equals encoding each code point's bytes.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    ascii::percent_encode_into(out, text, [set](unsigned char c) { return in_set(c, set); });
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::unexpected<ParseError> fail(std::string message) {
    return std::unexpected(ParseError{std::move(message)});
}

// --- IPv4 ---------------------------------------------------------------------------------

// One dotted part: decimal, "0x" hex or leading-zero octal. Values are capped just above
// 2^32 so that huge parts stay "out of range" without overflowing.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    for (char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kCap) value = kCap;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        if (all_digits) return true;
    }
    return ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail("invalid IPv4 address: a part is not a number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address: a part is out of range");
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address: a part is out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// --- IPv6 ---------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
    auto bad = [](const char* why) { return fail(std::string("invalid IPv6 address: ") + why); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad("it starts with a single colon");
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) return bad("too many pieces");
        if (at(p) == ':') {
            if (compress) return bad("more than one \"::\"");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad("an embedded IPv4 address is malformed");
            p -= length;
            if (piece > 6) return bad("an embedded IPv4 address leaves too many pieces");
            std::size_t numbers_seen = 0;
            while (p < input.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad("an embedded IPv4 address is malformed");
                    }
                }
                if (!is_digit(at(p))) return bad("an embedded IPv4 address is malformed");
                while (is_digit(at(p))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return bad("an embedded IPv4 address is malformed");
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return bad("an embedded IPv4 part is out of range");
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad("an embedded IPv4 address has too few parts");
            break;
        } else if (at(p) == ':') {
            ++p;
            if (p >= input.size()) return bad("it ends with a single colon");
        } else if (p < input.size()) {
            return bad("it holds a character that is not a hex digit");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad("too few pieces");
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Compress the first longest run of two or more zero pieces.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    char buf[8];
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- hosts --------------------------------------------------------------------------------

std::expected<std::string, ParseError> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail("invalid IPv6 address: no closing \"]\"");
        QOV_TRY(address, parse_ipv6(input.substr(1, input.size() - 2)));
        return serialize_ipv6(address);
    }
    if (opaque) {
        for (char c : input)
            if (is_forbidden_host_code_point(c)) return fail("invalid character in host");
        std::string out;
        percent_encode_into(out, input, EncodeSet::C0Control);
        return out;
    }
    std::string domain = percent_decode(input);
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80)
            return fail("international domain names are not supported");
    for (char& c : domain) c = lower(c);
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && label.substr(0, 4) == "xn--")
            return fail("international domain names are not supported");
    for (char c : domain)
        if (is_forbidden_domain_code_point(c)) return fail("invalid character in domain");
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

// --- the state machine ------------------------------------------------------------------------

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path.front()))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

std::string prepare(std::string_view raw) {
    std::string text = utf8::lossy(raw);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
    return out;
}

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ')
            out += '+';
        else
            percent_encode_into(out, std::string_view(&c, 1), EncodeSet::Form);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return is_special_scheme(scheme);
}

std::string Url::pathname() const {
    if (opaque_path) return path.empty() ? std::string() : path.front();
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) {
            // Appended in two steps: ":" + a temporary makes GCC 12 warn, wrongly, of overlap.
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, ParseError> parse(std::string_view raw) {
    const std::string input = prepare(raw);
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // The pointer may step back one before the start; it is signed for that reason.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    auto char_at = [&](std::ptrdiff_t i) {
        return (i >= 0 && i < size) ? input[static_cast<std::size_t>(i)] : kEof;
    };
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) {
        return p + 1 < size && input[static_cast<std::size_t>(p + 1)] == c;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const bool eof = p >= size;
        const char c = char_at(p);
        switch (state) {
            case State::SchemeStart:
                if (!eof && is_alpha(c)) {
                    buffer += lower(c);
                    state = State::Scheme;
                } else {
                    return fail("relative URL without a base");
                }
                break;

            case State::Scheme:
                if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += lower(c);
                } else if (!eof && c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        url.path = {std::string()};
                        state = State::OpaquePath;
                    }
                } else {
                    return fail("relative URL without a base");
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (eof || (c != '/' && c != '\\')) {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (!eof && c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (!eof && c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_into(password_token_seen ? url.password : url.username,
                                            std::string_view(&b, 1), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty())
                        return fail("missing host after credentials");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("empty host");
                    QOV_TRY(host, parse_host(buffer, !url.special()));
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::Port;
                } else if (eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return fail("empty host");
                    QOV_TRY(host, parse_host(buffer, !url.special()));
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::Port:
                if (!eof && is_digit(c)) {
                    buffer += c;
                } else if (eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return fail("port number out of range");
                        }
                        auto fallback = default_port(url.scheme);
                        if (fallback && *fallback == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = std::string();
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C:/x": the drive letter belongs to the path, which takes
                        // the buffer as it stands.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::PathStart;
                    } else {
                        QOV_TRY(host, parse_host(buffer, false));
                        url.host = host == "localhost" ? std::string() : std::move(host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::PathStart:
                if (url.special()) {
                    state = State::Path;
                    if (eof || (c != '/' && c != '\\')) --p;
                } else if (!eof && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!eof && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (!eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path: {
                const bool slash = !eof && (c == '/' || (url.special() && c == '\\'));
                if (eof || slash || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (!eof && c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (!eof && c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode_into(buffer, std::string_view(&c, 1), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (!eof && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!eof && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (!eof && c == ' ') {
                    // A space just before the query or fragment would be lost when the text is
                    // read again, so it alone is encoded.
                    char next = char_at(p + 1);
                    url.path.front() += (next == '?' || next == '#') ? "%20" : " ";
                } else if (!eof) {
                    percent_encode_into(url.path.front(), std::string_view(&c, 1),
                                        EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (eof || c == '#') {
                    percent_encode_into(*url.query, buffer,
                                        url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (!eof) {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::Fragment:
                if (!eof)
                    percent_encode_into(*url.fragment, std::string_view(&c, 1),
                                        EncodeSet::Fragment);
                break;
        }
        if (p >= size) break;  // the end of input was processed
    }
    return url;
}

}  // namespace qov::url
