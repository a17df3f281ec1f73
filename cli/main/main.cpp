// Process entry of the kavro executable.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kavro/cli/main_body.hpp"

namespace {

// An exception nobody caught, on any thread, is an internal failure: status 101.
[[noreturn]] void internal_failure() {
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

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process silently.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::set_terminate(internal_failure);
  try {
    return kavro::cli::run_main(argc, argv);
  } catch (...) {
    internal_failure();
  }
}
