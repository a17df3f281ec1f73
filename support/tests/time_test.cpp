/*
 * Tests the RFC 3339 text of UtcTime in both directions. format_rfc3339 must write the fewest
 * exact fraction digits, and parse_rfc3339 must accept any offset, convert it to UTC and reject
 * malformed or out-of-range text with an error message. Formatted text must also sort in time
 * order.
 */
#include "kavro/support/time.hpp"

#include <gtest/gtest.h>

namespace kavro::support {
namespace {

using std::chrono::nanoseconds;

// A UtcTime from nanoseconds since the epoch; a negative count lies before 1970.
UtcTime at(std::int64_t ns) { return UtcTime(nanoseconds(ns)); }

TEST(Rfc3339, FormatUsesTheFewestExactFractionDigits) {
  struct Case {
    std::int64_t ns;
    std::string_view text;
  };
  // With a zero fraction there are no fraction digits; otherwise the output uses 3, 6 or 9 digits,
  // the fewest that hold the value exactly, so 120 ms becomes ".120" and 1 µs becomes ".000001".
  // For -1 ns, the time falls back into 1969 as 23:59:59.999999999.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {1'700'000'000'000'001'000, "2023-11-14T22:13:20.000001+00:00"},
      {1'700'000'000'123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001+00:00"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-86'400'000'000'000, "1969-12-31T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(c.ns)), c.text) << c.ns;
    // Every formatted text must parse back to the exact same instant.
    const auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, at(c.ns)) << c.text;
  }
  // UtcSuffix::kZ writes "Z" where the default writes "+00:00".
  EXPECT_EQ(format_rfc3339(at(1'700'000'000'120'000'000), UtcSuffix::kZ),
            "2023-11-14T22:13:20.120Z");
}

TEST(Rfc3339, ParseAcceptsAnyOffsetAndConvertsToUtc) {
  const UtcTime noon = at(1'700'000'000'000'000'000);  // 22:13:20 UTC
  struct Case {
    std::string_view text;
    UtcTime expected;
  };
  // The offset is subtracted to reach UTC, so 00:13:20+02:00 is 22:13:20 the day before and
  // 17:43:20-04:30 gains 4h30. Fraction digits past the ninth are dropped. The leap second
  // 23:59:60 equals midnight of the next day.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", noon},
      {"2023-11-14t22:13:20z", noon},
      {"2023-11-14 22:13:20+00:00", noon},
      {"2023-11-15T00:13:20+02:00", noon},
      {"2023-11-14T17:43:20-04:30", noon},
      {"2023-11-14T22:13:20.5Z", noon + nanoseconds(500'000'000)},
      {"2023-11-14T22:13:20.1234567891234Z", noon + nanoseconds(123'456'789)},
      {"2016-12-31T23:59:60Z", at(1'483'228'800'000'000'000)},  // leap second
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(Rfc3339, ParseRejectsMalformedAndOutOfRangeTexts) {
  const std::string_view bad[] = {
      "",
      "yesterday",
      "2023-11-14",
      "2023-11-14T22:13:20",        // no offset
      "2023-11-14T22:13:20+0000",   // offset without colon
      "2023-11-14T22:13:20.Z",      // empty fraction
      "2023-11-14T22:13:20Z ",      // trailing input
      "2023-13-01T00:00:00Z",       // month
      "2023-02-29T00:00:00Z",       // not a leap year
      "2023-11-14T24:00:00Z",       // hour
      "2023-11-14T22:60:00Z",       // minute
      "2023-11-14T22:13:20+24:00",  // offset hour
      "9999-12-31T23:59:59Z",       // beyond the nanosecond range
      "1600-01-01T00:00:00Z",
      "２０２３-11-14T22:13:20Z",  // non-ASCII digits
  };
  // Each text must fail, and the failure must carry a non-empty message.
  for (const auto text : bad) {
    const auto got = parse_rfc3339(text);
    EXPECT_FALSE(got.has_value()) << text;
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << text;
    }
  }
}

TEST(Rfc3339, TextOrderIsTimeOrder) {
  // The store orders rows by this text, so mixed fraction lengths must still sort by time.
  const std::int64_t base = 1'700'000'000'000'000'000;
  // These steps mix fraction lengths: 0 gives no fraction, 1 gives nine digits and 120'000'000
  // gives ".120". The test relies on '+' sorting below '.' and the digits, so "20+00:00" precedes
  // "20.000000001" and ".100+" precedes ".100000001".
  const std::int64_t steps[] = {0, 1, 1'000, 100'000'000, 100'000'001, 120'000'000, 999'999'999};
  // Starts empty, so the first text always compares greater.
  std::string previous;
  for (const auto step : steps) {
    const std::string text = format_rfc3339(at(base + step));
    EXPECT_LT(previous, text);
    previous = text;
  }
}

TEST(Rfc3339, NowRoundTrips) {
  const UtcTime now = utc_now();
  // The current clock reading round-trips only if formatting keeps every nanosecond.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

}  // namespace
}  // namespace kavro::support
