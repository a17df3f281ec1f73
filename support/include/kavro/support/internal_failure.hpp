// How a kavro process ends on an exception nobody caught, on any thread: a broken invariant,
// not an error to report. Installed as the terminate handler and used by the entry point's
// last catch.
#pragma once

namespace kavro::support {

// Writes "kavro: internal failure: WHAT" (WHAT from the exception being handled, if any) on
// standard error after flushing standard output, and ends the process with status 101 at
// once: exit handlers do not run, since other threads may still use what they would destroy.
[[noreturn]] void exit_internal_failure() noexcept;

}  // namespace kavro::support
