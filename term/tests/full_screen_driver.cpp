// A stand-in for the full-screen interface, run by the pseudo-terminal test: it enters
// full-screen mode on its standard input and output, says READY, waits for one key (which
// arrives without a line end only in raw mode) and then ends the way its first argument names.
// Like kavro's entry point, it ends on an uncaught exception as an internal failure.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "kavro/support/internal_failure.hpp"
#include "kavro/term/full_screen.hpp"

namespace {

void say(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(kavro::support::exit_internal_failure);
  const std::string_view mode = argc > 1 ? argv[1] : "leave";
  const bool cursor_hidden = argc > 2 && std::string_view(argv[2]) == "hidden";

  auto screen = kavro::term::FullScreen::enter();
  if (!screen) {
    std::fprintf(stderr, "enter failed: %s\n", screen.error().message().c_str());
    return 1;
  }
  if (cursor_hidden) kavro::term::FullScreen::set_cursor_hidden(true);
  say("READY");
  if (mode == "wait") {
    for (;;) ::pause();
  }
  char key = 0;
  if (::read(STDIN_FILENO, &key, 1) != 1) return 3;
  if (mode == "abort") std::abort();
  if (mode == "segv") {
    // A real memory fault, on a page that exists but may not be touched (a null write would be
    // caught before it happens by a sanitizer build).
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (mode == "throw") throw std::runtime_error("boom");
  const auto left = screen->leave();
  say("DONE");
  return left ? 0 : 1;
}
