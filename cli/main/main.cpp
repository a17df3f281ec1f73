// Process entry of the kavro executable.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <span>

#include "kavro/cli/main_body.hpp"
#include "kavro/cli/process_lifetime.hpp"
#include "kavro/support/internal_failure.hpp"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process silently.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::set_terminate(kavro::support::exit_internal_failure);
  try {
    const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                            static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    kavro::cli::ProcessLifetime process(args);
    process.end(kavro::cli::run_main(process, argc, argv));
  } catch (...) {
    kavro::support::exit_internal_failure();
  }
}
