// Calendar arithmetic is done by hand (days from civil dates and back) so that formatting and
// parsing do not depend on the C library's time zone state or on chrono formatting support.
#include "kavro/support/time.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "clock_for_testing.hpp"

namespace kavro::support {
namespace {

using std::int64_t;

// Thread-local, so a reading fixed by set_clock_for_testing affects only the thread that set it;
// every other thread keeps reading the system clock.
thread_local std::optional<UtcTime> fixed_reading;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so February and any leap day come last and January and February
  // belong to the previous year. Worked example: 1970-01-01 becomes year 1969, era 4, yoe 369, doy
  // 306 and doe 135080. Then 4 * 146097 + 135080 = 719468, which the last line subtracts to give
  // day 0.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so a negative year first subtracts 399 to floor into
  // the right 400-year era (146097 = 400 * 365 + 97 leap days).
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(int64_t z) noexcept {
  // Inverts days_from_civil on the same March-based years: z = 0 gives doe 135080, yoe 369, doy
  // 306 and mp 10, which is 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the next civil year, which undoes the shift made in days_from_civil.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Cursor over the parse input; each digits or expect call either consumes what it matched or fails
// without moving.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `n` ASCII digits.
  std::expected<unsigned, std::string> digits(std::size_t n) {
    if (pos_ + n > text_.size()) return std::unexpected("premature end of input");
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return value;
  }

  std::expected<void, std::string> expect(std::string_view one_of) {
    if (pos_ >= text_.size()) return std::unexpected("premature end of input");
    if (one_of.find(text_[pos_]) == std::string_view::npos) {
      return std::unexpected("input contains invalid characters");
    }
    ++pos_;
    return {};
  }

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  // No bounds check, so call it only when at_end() is false.
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

void set_clock_for_testing(std::optional<UtcTime> reading) noexcept { fixed_reading = reading; }

UtcTime utc_now() noexcept {
  if (fixed_reading) return *fixed_reading;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string_view format_rfc3339(Rfc3339Buffer& buffer, UtcTime time, UtcSuffix suffix) noexcept {
  using namespace std::chrono;
  // floor, not a cast, keeps nanos in [0, 1e9) for times before 1970: -1 ns becomes second -1 plus
  // 999999999 ns.
  const auto secs = floor<seconds>(time);
  auto nanos = static_cast<unsigned>((time - secs).count());
  const int64_t total = secs.time_since_epoch().count();
  int64_t days = total / 86400;
  int64_t rest = total % 86400;
  // The day split floors the same way: total -1 gives days -1 and rest 86399, which prints as
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // UtcTime spans the years 1677 to 2262, so every field has a fixed width.
  const Civil c = civil_from_days(days);
  char* p = buffer.data();
  // Writes `value` as exactly `width` zero-padded digits, right to left, and relies on value being
  // non-negative.
  auto put = [&p](int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  put(c.year, 4);
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = 'T';
  put(rest / 3600, 2);
  *p++ = ':';
  put(rest / 60 % 60, 2);
  *p++ = ':';
  put(rest % 60, 2);
  // A zero fraction is left out; any other uses the shortest exact width of 3, 6 or 9 digits, so
  // 500000000 ns prints ".500" and 1500 ns prints ".000001500".
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      put(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      put(nanos / 1'000, 6);
    } else {
      put(nanos, 9);
    }
  }
  if (suffix == UtcSuffix::kZ) {
    *p++ = 'Z';
  } else {
    for (const char ch : std::string_view("+00:00")) *p++ = ch;
  }
  return std::string_view(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
}

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  Rfc3339Buffer buffer;
  return std::string(format_rfc3339(buffer, time, suffix));
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };

  const auto year = r.digits(4);
  if (!year) return fail(year.error());
  if (auto e = r.expect("-"); !e) return fail(e.error());
  const auto month = r.digits(2);
  if (!month) return fail(month.error());
  if (auto e = r.expect("-"); !e) return fail(e.error());
  const auto day = r.digits(2);
  if (!day) return fail(day.error());
  // Besides 'T', a lower-case 't' or a space is accepted between the date and the time.
  if (auto e = r.expect("Tt "); !e) return fail(e.error());
  const auto hour = r.digits(2);
  if (!hour) return fail(hour.error());
  if (auto e = r.expect(":"); !e) return fail(e.error());
  const auto minute = r.digits(2);
  if (!minute) return fail(minute.error());
  if (auto e = r.expect(":"); !e) return fail(e.error());
  const auto second = r.digits(2);
  if (!second) return fail(second.error());

  int64_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    // Fraction digits past the ninth are read but dropped, which truncates to nanoseconds. Fewer
    // digits are scaled up, so ".5" gives 500000000.
    int digits = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (r.peek() - '0');
      ++digits;
      r.advance();
    }
    if (digits == 0) {
      return fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    }
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_secs = 0;
  // After the seconds, either 'Z' or an offset must follow; a string that stops there is a
  // premature end.
  if (r.at_end()) return fail("premature end of input");
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else {
    const char sign = r.peek();
    if (auto e = r.expect("+-"); !e) return fail(e.error());
    const auto oh = r.digits(2);
    if (!oh) return fail(oh.error());
    if (auto e = r.expect(":"); !e) return fail(e.error());
    const auto om = r.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail("input is out of range");
    // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offset_secs = (static_cast<int64_t>(*oh) * 3600 + static_cast<int64_t>(*om) * 60) *
                  (sign == '-' ? -1 : 1);
  }
  if (!r.at_end()) return fail("trailing input");

  // Ranges are checked only after the whole syntax has been read, so a malformed string reports
  // its syntax error first. The day limit follows the leap rule: 2024-02-29 passes and 2023-02-29
  // fails. Second 60 is let through and, being plain addition, lands on the next minute's :00.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return fail("input is out of range");
  }

  const int64_t days = days_from_civil(*year, *month, *day);
  const int64_t secs = days * 86400 + static_cast<int64_t>(*hour) * 3600 +
                       static_cast<int64_t>(*minute) * 60 + static_cast<int64_t>(*second) -
                       offset_secs;
  // Keep secs * 1e9 + nanos inside the signed 64-bit nanosecond count.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // nanos is never negative, so the lower bound needs only secs. The upper bound leaves room for
  // nanos, so the multiplication below cannot overflow.
  if (secs > (kMax - nanos) / 1'000'000'000 || secs < kMin / 1'000'000'000) {
    return fail("input is out of range");
  }
  return UtcTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace kavro::support
