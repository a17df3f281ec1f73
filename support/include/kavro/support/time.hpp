// UTC time points with nanosecond resolution and their RFC 3339 text. Stored times must sort
// as text in time order and survive a round trip exactly, so the fraction has a fixed rule:
// none when the nanoseconds are zero, else 3, 6 or 9 digits (the fewest that are exact).
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::support {

// Nanoseconds since the Unix epoch in a signed 64-bit count: 1677-09-21 to 2262-04-11.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One reading of the system clock.
[[nodiscard]] UtcTime utc_now() noexcept;

// How the UTC offset is written at the end of the text.
enum class UtcSuffix {
  kOffset,  // "+00:00"
  kZ,       // "Z"
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]" followed by the suffix. Never fails.
[[nodiscard]] std::string format_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::kOffset);

// Room for the longest text, "YYYY-MM-DDTHH:MM:SS.fffffffff+00:00".
using Rfc3339Buffer = std::array<char, 35>;

// The same text written into `buffer` without allocating, for callers that format one time
// per row; the view points into `buffer`.
[[nodiscard]] std::string_view format_rfc3339(Rfc3339Buffer& buffer, UtcTime time,
                                              UtcSuffix suffix = UtcSuffix::kOffset) noexcept;

// Parses an RFC 3339 date-time with any offset ("Z", "z", "+HH:MM", "-HH:MM") and converts it
// to UTC. The date and time may be separated by "T", "t" or a space; the fraction may have any
// number of digits (digits past the ninth are dropped); a leap second (:60) counts as the
// next second. Times outside the range of UtcTime are errors. The error is a short English
// description of what is wrong with the text.
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace kavro::support
