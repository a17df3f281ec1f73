// Children that are left running on purpose (a timed-out shell command) still have to be
// reaped when they end, or they stay zombies for the life of kavro. One background thread does
// that for all of them.
#pragma once

#include <sys/types.h>

#include "kavro/support/unique_fd.hpp"

namespace kavro::support::detail {

// Takes over an unreaped child: the reaper thread waits for it and collects its status.
// `pidfd` may be invalid (no pidfd support); the reaper then checks the pid now and then.
// Thread-safe. The reaper thread starts on first use and lives until the process ends.
void reap_in_background(pid_t pid, UniqueFd pidfd);

}  // namespace kavro::support::detail
