#include "base/time.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using qov::Instant;

namespace {

Instant at(sys_days d, nanoseconds since_midnight = {}) {
    return Instant{d} + since_midnight;
}

TEST(Time, JsonTextUsesThreeSixOrNineDigits) {
    auto day = sys_days{2026y / 12 / 13};
    EXPECT_EQ(qov::time::to_json_text(at(day, 9h + 5min + 7s)), "2026-12-13T09:05:07Z");
    EXPECT_EQ(qov::time::to_json_text(at(day, 1s + 250ms)), "2026-12-13T00:00:01.250Z");
    EXPECT_EQ(qov::time::to_json_text(at(day, 1s + 250100us)), "2026-12-13T00:00:01.250100Z");
    EXPECT_EQ(qov::time::to_json_text(at(day, 1s + 250000001ns)), "2026-12-13T00:00:01.250000001Z");
}

TEST(Time, DatabaseTextAlwaysHasNineDigits) {
    EXPECT_EQ(qov::time::to_db_text(at(sys_days{2026y / 1 / 2}, 3h)),
              "2026-01-02T03:00:00.000000000Z");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(qov::time::to_db_text(Instant{} - 1ns), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(qov::time::to_db_text(at(sys_days{1900y / 3 / 1}, 12h + 1ms)),
              "1900-03-01T12:00:00.001000000Z");
}

TEST(Time, DatabaseTextOrderIsTimeOrder) {
    std::vector<Instant> times = {at(sys_days{1700y / 1 / 1}),
                                  Instant{} - 1s,
                                  Instant{} - 1ns,
                                  Instant{},
                                  Instant{} + 1ns,
                                  at(sys_days{2026y / 12 / 13}, 1ns),
                                  at(sys_days{2262y / 1 / 1})};
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_LT(qov::time::to_db_text(times[i - 1]), qov::time::to_db_text(times[i])) << i;
}

struct TimeCase {
    const char* text;
    const char* expected;  // JSON text of the parsed instant, or null when refused
};

class TimeParseTable : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeParseTable, ReadsAnyOffset) {
    const TimeCase& c = GetParam();
    auto r = qov::time::parse(c.text);
    if (c.expected == nullptr) {
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().display().find(c.text), std::string::npos);
    } else {
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(qov::time::to_json_text(*r), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Time, TimeParseTable,
    ::testing::Values(
        TimeCase{"2026-12-13T09:05:07Z", "2026-12-13T09:05:07Z"},
        TimeCase{"2026-12-13t09:05:07z", "2026-12-13T09:05:07Z"},
        TimeCase{"2026-12-13T09:05:07.5Z", "2026-12-13T09:05:07.500Z"},
        TimeCase{"2026-12-13T09:05:07.123456Z", "2026-12-13T09:05:07.123456Z"},
        TimeCase{"2026-12-13T09:05:07.123456789Z", "2026-12-13T09:05:07.123456789Z"},
        TimeCase{"2026-12-13T09:05:07.1234567899Z", "2026-12-13T09:05:07.123456789Z"},
        TimeCase{"2026-12-13T10:05:07+01:00", "2026-12-13T09:05:07Z"},
        TimeCase{"2026-12-13T00:35:07-08:30", "2026-12-13T09:05:07Z"},
        TimeCase{"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
        TimeCase{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        TimeCase{"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        TimeCase{"1677-09-22T00:00:00Z", "1677-09-22T00:00:00Z"},
        TimeCase{"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
        TimeCase{"2262-04-11T23:47:16.854775808Z", nullptr},
        TimeCase{"0001-01-01T00:00:00Z", nullptr}, TimeCase{"9999-12-31T23:59:59Z", nullptr},
        TimeCase{"2023-02-29T00:00:00Z", nullptr}, TimeCase{"2026-13-01T00:00:00Z", nullptr},
        TimeCase{"2026-12-13T24:00:00Z", nullptr}, TimeCase{"2026-12-13T09:05:60Z", nullptr},
        TimeCase{"2026-12-13T09:05:07", nullptr}, TimeCase{"2026-12-13 09:05:07Z", nullptr},
        TimeCase{"2026-12-13T09:05:07.Z", nullptr}, TimeCase{"2026-12-13T09:05:07Z ", nullptr},
        TimeCase{"2026-12-13T09:05:07+0100", nullptr},
        TimeCase{"2026-12-13T09:05:07+24:00", nullptr}, TimeCase{"2026-12-13", nullptr},
        TimeCase{"", nullptr}));

TEST(Time, OutOfRangeSaysSo) {
    auto r = qov::time::parse("9999-12-31T23:59:59Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "invalid RFC 3339 time \"9999-12-31T23:59:59Z\": outside the supported range "
              "1677-09-22 to 2262-04-11");
}

TEST(Time, RoundTripsThroughBothForms) {
    for (Instant t :
         {Instant{} - 1ns, Instant{nanoseconds{INT64_MAX}},
          Instant{nanoseconds{-9223372036000000000}}, at(sys_days{2026y / 12 / 13}, 17h + 3ms)}) {
        EXPECT_EQ(*qov::time::parse(qov::time::to_db_text(t)), t);
        EXPECT_EQ(*qov::time::parse(qov::time::to_json_text(t)), t);
    }
}

}  // namespace
