// A clock that stands still, for tests of what must hold when two readings are equal (the
// system clock practically never gives the same reading twice).
#pragma once

#include <optional>

#include "kavro/support/time.hpp"

namespace kavro::support {

// Tests only: while `reading` is set, utc_now on the calling thread returns it; nullopt gives
// the system clock back. Other threads keep reading the system clock.
void set_clock_for_testing(std::optional<UtcTime> reading) noexcept;

}  // namespace kavro::support
