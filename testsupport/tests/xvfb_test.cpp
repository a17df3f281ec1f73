// The tests' X server itself: it leaves no file behind and ends with the test program that
// started it, however that program ends, so neither the test programs that run beside it nor
// later runs ever meet it.
#include "kavro/testsupport/xvfb.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "kavro/support/child_process.hpp"
#include "kavro/support/unique_fd.hpp"

namespace kavro::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the process behind `pidfd` has ended by `deadline`: a pidfd turns readable when its
// process exits, whoever its parent is.
bool ended_by(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

TEST(XvfbTest, ServerHasNoFileOfItsDisplay) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the test X server is not tried";
  auto server = Xvfb::start();
  ASSERT_TRUE(server) << "Xvfb did not start";
  // A server that is killed (as tests do, and as the end of a test program does) cannot remove
  // its files, and removing them afterwards could take those of a server that took the freed
  // display number meanwhile. While this server runs its display number is its own, so a file
  // named after it is this server's; other numbers belong to the servers of tests beside it.
  // When one is there, the server's end by SIGTERM (the destructor) removes it.
  const std::string number = server->display().substr(1);
  for (const std::string& path : {"/tmp/.X11-unix/X" + number, "/tmp/.X" + number + "-lock"}) {
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        << path << " would stay behind a killed server";
  }
}

TEST(XvfbTest, ServerEndsWithTheProgramThatStartedItWhenThatIsKilled) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the test X server is not tried";
  support::SpawnOptions spawn;
  spawn.program = XVFB_HOLDER;
  spawn.stdin_mode = support::Stdio::kNull;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.die_with_parent = true;
  spawn.kill_on_drop = true;
  auto holder = support::ChildProcess::spawn(spawn);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  std::string line;
  const auto started_by = Clock::now() + 30s;
  for (char c = 0;;) {
    const auto read = support::read_some(holder->stdout_fd(), {&c, 1}, {}, started_by);
    if (!read || *read == 0 || c == '\n') break;
    line.push_back(c);
  }
  ASSERT_FALSE(line.empty()) << "the program did not start its server";
  // Opened while the holder runs: until it is gone nobody else can reap its server, so the pid
  // is still that server's, and the pidfd keeps naming it after the holder's end.
  const support::UniqueFd server(
      static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(std::stoi(line)), 0)));
  ASSERT_TRUE(server.valid()) << "no such server: " << line;
  ASSERT_FALSE(ended_by(server.get(), Clock::now())) << "the server ended before its program";

  holder->kill();
  const bool ended = ended_by(server.get(), Clock::now() + 20s);
  // Left running, it would stay for good: nothing else ends it.
  if (!ended) {
    ::syscall(SYS_pidfd_send_signal, server.get(), SIGKILL, nullptr, 0);
    (void)ended_by(server.get(), Clock::now() + 20s);
  }
  EXPECT_TRUE(ended) << "the server outlived the program that started it";
}

}  // namespace
}  // namespace kavro::testsupport
