// Process entry of the kavro executable.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kavro/cli/main_body.hpp"
#include "kavro/support/internal_failure.hpp"

namespace {

// By the time the main body returns, everything kavro writes is flushed (log lines are flushed
// one by one), the session store is closed and the run's threads and children are stopped.
// What exit would still do is the libraries' own teardown: the TLS library's clean-up and the
// finalisers of some thirty shared objects, which costs a run milliseconds and changes nothing
// outside the process. Sanitizer builds exit normally, so leak checking still runs.
[[noreturn]] void end_process(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(status);
#else
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process silently.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::set_terminate(kavro::support::exit_internal_failure);
  try {
    end_process(kavro::cli::run_main(argc, argv));
  } catch (...) {
    kavro::support::exit_internal_failure();
  }
}
