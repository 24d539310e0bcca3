#pragma once
// Failures are values: each component has an error type whose display() is its fixed text.
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qov {

template <class E>
concept Displayable = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};

// The text of an error that is a variant of small error structs.
template <Displayable... Ts>
std::string display(const std::variant<Ts...>& error) {
    return std::visit([](const auto& e) { return std::string(e.display()); }, error);
}

template <Displayable E>
std::string display(const E& error) {
    return error.display();
}

// An error that only carries its text, for layers that pass a lower error's text on.
struct Message {
    std::string text;
    std::string display() const { return text; }
    bool operator==(const Message&) const = default;
};

// Wraps a lower layer's error so that it shows that layer's text.
template <class Lower>
Message wrap(const Lower& lower) {
    return Message{display(lower)};
}

template <class T, class E>
using Result = std::expected<T, E>;

// An error that is one of several kinds: made from any of them, it shows that kind's text.
// Components derive their named error from it (`struct StoreError : ErrorOf<...>`).
template <Displayable... Kinds>
struct ErrorOf {
    using Kind = std::variant<Kinds...>;
    Kind kind;

    template <class K>
    requires std::is_constructible_v<Kind, K> ErrorOf(K k) : kind(std::move(k)) {}

    std::string display() const { return qov::display(kind); }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    bool operator==(const ErrorOf&) const requires(std::equality_comparable<Kinds>&&...) = default;
};

// The visitor made of several lambdas, for std::visit over a variant.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace qov

// The one way to pass a failure up: return early with the failed expected's error, which the
// caller's error type is made from. QOV_TRY names the value of a successful one.
#define QOV_TRY(var, expr)                                           \
    auto var##_result = (expr);                                      \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto& var = *var##_result
#define QOV_CHECK(expr)                                        \
    do {                                                       \
        if (auto qov_check_result = (expr); !qov_check_result) \
            return std::unexpected(qov_check_result.error());  \
    } while (false)
// The same where the caller's error is not made from the lower one: `as` turns it into the
// caller's (`display` for a text, `wrap` for a Message, a lambda for anything else).
#define QOV_TRY_AS(var, expr, as)                                        \
    auto var##_result = (expr);                                          \
    if (!var##_result) return std::unexpected(as(var##_result.error())); \
    auto& var = *var##_result
#define QOV_CHECK_AS(expr, as)                                    \
    do {                                                          \
        if (auto qov_check_result = (expr); !qov_check_result)    \
            return std::unexpected(as(qov_check_result.error())); \
    } while (false)
