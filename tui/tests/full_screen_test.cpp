// Full-screen set-up and tear-down on real pseudo-terminals: the exact bytes written, the
// terminal modes during and after, and what is restored when the program crashes, throws or is
// told to stop. The ending paths run in a child process (full_screen_driver) so the test can
// watch the terminal from the other side; the failure paths run in-process on pty pairs.
#include "kavro/tui/full_screen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavro/support/io_error.hpp"
#include "kavro/support/unique_fd.hpp"

extern char** environ;

namespace kavro::tui {
namespace {

using namespace std::chrono_literals;
using support::UniqueFd;

const std::string kSetUp = "\x1b[?2004h\x1b[?1049h\x1b[>1u";
const std::string kLeave = "\x1b[?2004l\x1b[<1u\x1b[?1049l\x1b[?1049l";
const std::string kHookRestore = "\x1b[?2004l\x1b[<1u\x1b[?1049l\x1b[?25h";

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

Pty open_pty() {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  return {UniqueFd(master), UniqueFd(slave)};
}

termios modes_of(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

void expect_same_modes(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
  EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

void expect_raw(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0U);
  EXPECT_EQ(t.c_oflag & OPOST, 0U);
}

// Whatever is readable on `fd` until `done` holds or the deadline passes.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::steady_clock::duration limit = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

struct DriverRun {
  std::string output;  // every byte the driver wrote to its terminal
  int status = -1;     // as from waitpid
  termios before{};
  termios during{};
  termios after{};
};

// Runs the driver on a fresh pseudo-terminal (its controlling terminal). Once it says READY the
// test either types a key or sends `signal`; output is read until the driver has ended and
// `complete` says all expected bytes are in.
DriverRun run_driver(std::vector<std::string> args, std::optional<int> signal,
                     const std::function<bool(const std::string&)>& complete) {
  DriverRun run;
  Pty pty = open_pty();
  run.before = modes_of(pty.slave.get());
  std::vector<std::string> argv_text{FULL_SCREEN_DRIVER};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A sanitizer build keeps its own fault handler unless told to let the program install one;
  // the driver's hook then restores the terminal and hands the fault on to it.
  std::vector<std::string> env_text;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(asan)) {
      asan += std::string(entry.substr(asan.size())) + ":";
    } else {
      env_text.emplace_back(entry);
    }
  }
  env_text.push_back(asan + "allow_user_segv_handler=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(pty.slave.get(), TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(pty.slave.get(), fd);
    ::close(pty.master.get());
    ::close(pty.slave.get());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  run.output = read_until(pty.master.get(), [](const std::string& out) {
    return out.find("READY") != std::string::npos;
  });
  if (run.output.find("READY") == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
    ADD_FAILURE() << "the driver never said READY; it wrote: " << run.output;
    return run;
  }
  run.during = modes_of(pty.slave.get());
  if (signal) {
    ::kill(pid, *signal);
  } else {
    EXPECT_EQ(::write(pty.master.get(), "k", 1), 1);
  }
  bool ended = false;
  run.output += read_until(pty.master.get(), [&](const std::string& more) {
    if (!ended) ended = ::waitpid(pid, &run.status, WNOHANG) == pid;
    return ended && complete(run.output + more);
  });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
    ADD_FAILURE() << "the driver did not end";
  }
  run.after = modes_of(pty.slave.get());
  return run;
}

std::function<bool(const std::string&)> at_least(std::size_t size) {
  return [size](const std::string& out) { return out.size() >= size; };
}

TEST(FullScreenTest, LeavingNormallyWritesTheTearDownAndRestoresTheModes) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"leave"}, kSetUp + "READY" + kLeave + "DONE"},
      // The cursor is shown again only when the last frame hid it.
      {{"leave", "hidden"}, kSetUp + "READY" + kLeave + "\x1b[?25h" + "DONE"},
  };
  for (const auto& c : cases) {
    const DriverRun run = run_driver(c.args, std::nullopt, at_least(c.expected.size()));
    EXPECT_EQ(run.output, c.expected) << c.args.size();
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expect_raw(run.during);
    expect_same_modes(run.after, run.before);
  }
}

TEST(FullScreenTest, ACrashOrAStopRequestRestoresEverythingBeforeTheProcessEnds) {
  const std::string prefix = kSetUp + "READY" + kHookRestore;
  struct Case {
    std::string mode;
    std::optional<int> signal;
    int expected_signal;  // 0: ends by exit status 101
  };
  const std::vector<Case> cases{
      {"wait", SIGTERM, SIGTERM}, {"wait", SIGHUP, SIGHUP},        {"abort", std::nullopt, SIGABRT},
      {"throw", std::nullopt, 0}, {"segv", std::nullopt, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.signal ? " signal " + std::to_string(*c.signal) : ""));
    // The crash report (when there is one) comes after the restore.
    const std::string report = c.mode == "throw" ? "kavro: internal failure: boom\r\n" : "";
    const DriverRun run = run_driver({c.mode}, c.signal, at_least(prefix.size() + report.size()));
    EXPECT_EQ(run.output.substr(0, prefix.size() + report.size()), prefix + report);
    expect_raw(run.during);
    expect_same_modes(run.after, run.before);
    if (c.mode == "segv") {
      // A sanitizer build reports the fault itself and exits; either way it is no success.
      EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    } else if (c.expected_signal == 0) {
      ASSERT_TRUE(WIFEXITED(run.status));
      EXPECT_EQ(WEXITSTATUS(run.status), 101);
    } else {
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
      EXPECT_EQ(WTERMSIG(run.status), c.expected_signal);
    }
  }
}

TEST(FullScreenTest, RefusesWhatIsNotATerminalWithoutTouchingAnything) {
  Pty pty = open_pty();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_in(pipe_fds[0]);
  UniqueFd pipe_out(pipe_fds[1]);
  const termios before = modes_of(pty.slave.get());

  auto no_output = FullScreen::enter(pty.slave.get(), pipe_out.get());
  ASSERT_FALSE(no_output.has_value());
  EXPECT_EQ(no_output.error().message(),
            "the full-screen interface needs a terminal, but standard output is not one");
  auto no_input = FullScreen::enter(pipe_in.get(), pty.slave.get());
  ASSERT_FALSE(no_input.has_value());
  EXPECT_EQ(no_input.error().message(),
            "the full-screen interface needs a terminal, but standard input is not one");

  expect_same_modes(modes_of(pty.slave.get()), before);
  pipe_out.reset();
  EXPECT_EQ(read_until(
                pipe_in.get(), [](const std::string&) { return false; }, 100ms),
            "");
}

TEST(FullScreenTest, ASetUpThatFailsHalfWayUndoesRawMode) {
  Pty input = open_pty();
  Pty output = open_pty();
  const termios before = modes_of(input.slave.get());
  // A terminal opened for reading only: raw mode can be set on the input, every write fails.
  UniqueFd read_only(::open(::ttyname(output.slave.get()), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  auto screen = FullScreen::enter(input.slave.get(), read_only.get());
  ASSERT_FALSE(screen.has_value());
  EXPECT_EQ(screen.error().message(), support::os_error_text(EBADF));
  expect_same_modes(modes_of(input.slave.get()), before);

  // Nothing stays claimed: the next set-up works.
  Pty other = open_pty();
  auto next = FullScreen::enter(other.slave.get(), other.slave.get());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(next->leave().has_value());
}

TEST(FullScreenTest, TearDownTriesEveryStepAndReportsTheFirstFailure) {
  // The output terminal goes away while the interface is up: the writes fail, raw mode is still
  // turned off, and the failure of leaving the alternate screen is the result.
  {
    Pty input = open_pty();
    Pty output = open_pty();
    const termios before = modes_of(input.slave.get());
    auto screen = FullScreen::enter(input.slave.get(), output.slave.get());
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(read_until(output.master.get(), at_least(kSetUp.size())), kSetUp);
    output.master.reset();
    ::testing::internal::CaptureStderr();
    auto left = screen->leave();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error().message(), support::os_error_text(EIO));
    EXPECT_EQ(err, "Failed to restore terminal: " + support::os_error_text(EIO) + "\n");
    expect_same_modes(modes_of(input.slave.get()), before);
  }
  // Raw mode cannot be turned off (its descriptor is gone): every sequence is still written,
  // and that failure is the result.
  {
    Pty input = open_pty();
    Pty output = open_pty();
    // A high number, so that nothing opened meanwhile can take it over.
    UniqueFd doomed(::fcntl(input.slave.get(), F_DUPFD_CLOEXEC, 900));
    auto screen = FullScreen::enter(doomed.get(), output.slave.get());
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(read_until(output.master.get(), at_least(kSetUp.size())), kSetUp);
    doomed.reset();
    ::testing::internal::CaptureStderr();
    auto left = screen->leave();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error().message(), support::os_error_text(EBADF));
    EXPECT_EQ(read_until(output.master.get(), at_least(kLeave.size())), kLeave);
  }
}

}  // namespace
}  // namespace kavro::tui
