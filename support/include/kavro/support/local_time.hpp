// Times shown to the user are local times. g++ 12's <chrono> has no time-zone database, so the
// C library's conversion (which honours TZ) does the work.
#pragma once

#include <string>

#include "kavro/support/time.hpp"

namespace kavro::support {

// `time` in the local time zone as "%Y-%m-%d %H:%M"; "?" when the C library cannot convert it.
[[nodiscard]] std::string format_local_minute(UtcTime time);

}  // namespace kavro::support
