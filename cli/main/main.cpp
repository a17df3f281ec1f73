// Process entry of the kavro executable.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "kavro/cli/main_body.hpp"
#include "kavro/support/internal_failure.hpp"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process silently.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::set_terminate(kavro::support::exit_internal_failure);
  try {
    return kavro::cli::run_main(argc, argv);
  } catch (...) {
    kavro::support::exit_internal_failure();
  }
}
