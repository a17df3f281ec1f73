// Starting, stalling and ending a virtual X server for tests.
#include "kavro/testsupport/xvfb.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace kavro::testsupport {

using namespace std::chrono_literals;

namespace {

// How long a server asked to exit may take before it is killed.
constexpr auto kExitGrace = 5s;

}  // namespace

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::optional<Xvfb> Xvfb::start() {
  // As in kavro (see the header): a write to a server the test killed must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  support::SpawnOptions spawn;
  spawn.program = "Xvfb";
  // With no unix socket of its own, a server listens on its abstract socket alone (libxcb tries
  // that first): one that is killed then leaves no file in /tmp/.X11-unix, which cleaning up
  // afterwards could not do safely, as another server may take the freed display number first.
  spawn.args = {"-displayfd", "1",       "-nolisten", "tcp",       "-nolisten",
                "unix",       "-screen", "0",         "320x240x24"};
  spawn.stdin_mode = support::Stdio::kNull;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.stderr_mode = support::Stdio::kNull;
  spawn.die_with_parent = true;
  spawn.kill_on_drop = true;
  auto child = support::ChildProcess::spawn(spawn);
  if (!child) return std::nullopt;
  Xvfb server(std::move(*child));
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char c = 0;
  for (;;) {
    const auto read = support::read_some(server.child_->stdout_fd(), {&c, 1}, {}, deadline);
    if (!read || *read == 0 || c == '\n') break;
    number.push_back(c);
  }
  if (number.empty()) return std::nullopt;
  server.display_ = ":" + number;
  return server;
}

Xvfb::Xvfb(Xvfb&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)), display_(std::move(other.display_)) {}

Xvfb::~Xvfb() {
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  // A server a test left stalled would never see the SIGTERM.
  ::kill(child_->pid(), SIGCONT);
  // One that hangs on its way out must not hang the test: it is killed, which leaves nothing
  // behind either.
  if (!child_->wait_until({}, std::chrono::steady_clock::now() + kExitGrace)) child_->kill();
}

void Xvfb::stall(bool stalled) const {
  if (child_) ::kill(child_->pid(), stalled ? SIGSTOP : SIGCONT);
}

void Xvfb::kill() {
  if (!child_) return;
  // Not SIGTERM: a stalled server let go to see it would first answer what it holds, and a test
  // kills it so that it answers nothing more.
  child_->kill();
  child_.reset();
}

}  // namespace kavro::testsupport
