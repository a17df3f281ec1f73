// Local-time text through the C library.
#include "kavro/support/local_time.hpp"

#include <array>
#include <ctime>

namespace kavro::support {

// Drops sub-second precision to get a time_t and converts it with the reentrant localtime_r.
// Returns minute precision, such as "2024-05-01 13:07" (an illustration), or "?" when the time
// cannot be converted.
std::string format_local_minute(UtcTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "?";
  std::array<char, 64> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M", &local);
  return std::string(buffer.data(), n);
}

}  // namespace kavro::support
