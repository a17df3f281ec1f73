// A test program's stand-in for the Xvfb tests: it starts an X server through the test support,
// writes the server's pid on a line of its own and waits to be killed, so that a test can see
// whether the server goes with it.
#include <unistd.h>

#include <cstdio>

#include "kavro/testsupport/xvfb.hpp"

int main() {
  auto server = kavro::testsupport::Xvfb::start();
  if (!server) return 1;
  std::printf("%d\n", static_cast<int>(server->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
