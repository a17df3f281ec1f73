// The one way an uncaught exception ends the process.
#include "kavro/support/internal_failure.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kavro::support {

void exit_internal_failure() noexcept {
  const char* what = "unknown exception";
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fprintf(stderr, "kavro: internal failure: %s\n", what);
  std::_Exit(101);
}

}  // namespace kavro::support
