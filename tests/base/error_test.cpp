// Passing failures up: QOV_TRY_AS and QOV_CHECK_AS turn the lower error into the caller's, and a
// success goes on with its value.
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Lower {
    int code;
    std::string display() const { return "lower failed with " + std::to_string(code); }
};

std::expected<int, Lower> lower(int n) {
    if (n < 0) return std::unexpected(Lower{n});
    return n * 2;
}

// Refuses what is too large.
std::expected<void, Lower> lower_check(int n) {
    if (n > 100) return std::unexpected(Lower{n});
    return {};
}

std::expected<int, std::string> as_text(int n) {
    QOV_TRY_AS(doubled, lower(n), qov::display);
    return doubled + 1;
}

std::expected<int, qov::Message> as_message(int n) {
    QOV_CHECK_AS(lower_check(n), qov::wrap);
    QOV_TRY_AS(doubled, lower(n),
               [](const Lower& e) { return qov::Message{"while adding: " + e.display()}; });
    return doubled + 1;
}

TEST(TryAs, GoesOnWithTheValueOrReturnsTheWrappedError) {
    struct Case {
        int n;
        std::expected<int, std::string> text;
        std::expected<int, qov::Message> message;
    };
    const Case cases[] = {
        {0, 1, 1},
        {4, 9, 9},
        {-3, std::unexpected("lower failed with -3"),
         std::unexpected(qov::Message{"while adding: lower failed with -3"})},
        {101, 203, std::unexpected(qov::Message{"lower failed with 101"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_text(c.n), c.text) << c.n;
        EXPECT_EQ(as_message(c.n), c.message) << c.n;
    }
}

}  // namespace
