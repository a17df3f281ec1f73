// Full-screen mode on real pseudo-terminals: the exact bytes written, the terminal modes during and
// after, and what is restored when the program crashes, throws or is told to stop. The ending paths
// run in a child process (full_screen_driver) so the test can watch the terminal from the other
// side; the failure paths run in-process on pty pairs.
#include "kavro/term/full_screen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "kavro/testsupport/pty.hpp"

namespace kavro::term {
namespace {

using namespace std::chrono_literals;
using support::UniqueFd;
using testsupport::expect_raw;
using testsupport::expect_same_modes;
using testsupport::kFullScreenHookRestore;
using testsupport::kFullScreenLeave;
using testsupport::kFullScreenSetUp;
using testsupport::modes_of;
using testsupport::open_pty;
using testsupport::Pty;
using testsupport::read_until;

// GCC 12's ThreadSanitizer runtime now and then drops a signal sent to a program that has just
// returned from a call it intercepts: a ten-line program with one handler shows it, about one
// signal in a hundred on a busy machine. Under it alone, a stop request is sent again until the
// driver ends; what the driver writes and how it ends are checked all the same.
#ifdef __SANITIZE_THREAD__
constexpr bool kSignalsMayBeLost = true;
#else
constexpr bool kSignalsMayBeLost = false;
#endif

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
  std::vector<std::string> argv{FULL_SCREEN_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  // A sanitizer build keeps its own fault handler unless told to let the program install one;
  // the driver's hook then restores the terminal and hands the fault on to it.
  const pid_t pid = testsupport::spawn_on_pty(
      pty, argv, testsupport::current_environment("allow_user_segv_handler=1"));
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
  auto sent = std::chrono::steady_clock::now();
  // A generous limit: under ThreadSanitizer on a busy machine a signal can take seconds to act.
  run.output += read_until(
      pty.master.get(),
      [&](const std::string& more) {
        if (!ended) ended = ::waitpid(pid, &run.status, WNOHANG) == pid;
        if (!ended && signal && kSignalsMayBeLost &&
            std::chrono::steady_clock::now() - sent > 2s) {
          ::kill(pid, *signal);
          sent = std::chrono::steady_clock::now();
        }
        return ended && complete(run.output + more);
      },
      std::chrono::seconds(60));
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
      {{"leave"}, kFullScreenSetUp + "READY" + kFullScreenLeave + "DONE"},
      // The cursor is shown again only when the last frame hid it.
      {{"leave", "hidden"}, kFullScreenSetUp + "READY" + kFullScreenLeave + "\x1b[?25h" + "DONE"},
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
  const std::string prefix = kFullScreenSetUp + "READY" + kFullScreenHookRestore;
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
    EXPECT_EQ(read_until(output.master.get(), at_least(kFullScreenSetUp.size())), kFullScreenSetUp);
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
    EXPECT_EQ(read_until(output.master.get(), at_least(kFullScreenSetUp.size())), kFullScreenSetUp);
    doomed.reset();
    ::testing::internal::CaptureStderr();
    auto left = screen->leave();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error().message(), support::os_error_text(EBADF));
    EXPECT_EQ(read_until(output.master.get(), at_least(kFullScreenLeave.size())), kFullScreenLeave);
  }
}

}  // namespace
}  // namespace kavro::term
