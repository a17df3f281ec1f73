// Starting, stalling and ending a virtual X server for tests.
#include "kavro/testsupport/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kavro/support/unique_fd.hpp"

extern char** environ;

namespace kavro::testsupport {

using namespace std::chrono_literals;

namespace {

// How long a server asked to exit may take before it is killed.
constexpr auto kExitGrace = 5s;

// Whether the child `pid` ended within `limit`; it is left for the caller to reap.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
#ifdef SYS_pidfd_open
  const support::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  const support::UniqueFd fd;
#endif
  if (!fd) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) ended = true;
    if (rc >= 0 || errno != EINTR) break;
  }
  return ended;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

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
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const std::string fd_text = std::to_string(fds[1]);
  // With no unix socket of its own, a server listens on its abstract socket alone (libxcb tries
  // that first): one that is killed then leaves no file in /tmp/.X11-unix, which cleaning up
  // afterwards could not do safely, as another server may take the freed display number first.
  std::vector<std::string> args{"Xvfb",      "-displayfd", fd_text,   "-nolisten", "tcp",
                                "-nolisten", "unix",       "-screen", "0",         "320x240x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  Xvfb server(pid);
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) return std::nullopt;
  server.display_ = ":" + number;
  return server;
}

Xvfb::Xvfb(Xvfb&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server a test left stalled would never see the SIGTERM.
  ::kill(pid_, SIGCONT);
  // One that hangs on its way out must not hang the test (nor can its wait be bounded without a
  // pidfd): it is killed, which leaves nothing behind either.
  if (!ended_within(pid_, kExitGrace)) ::kill(pid_, SIGKILL);
  reap(pid_);
}

void Xvfb::stall(bool stalled) const {
  if (pid_ > 0) ::kill(pid_, stalled ? SIGSTOP : SIGCONT);
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  // Not SIGTERM: a stalled server let go to see it would first answer what it holds, and a test
  // kills it so that it answers nothing more.
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

}  // namespace kavro::testsupport
