// Real `sh` children: how they end, what they see, how waits give up, and that nothing is left
// behind as a zombie.
#include "kavro/support/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"

namespace kavro::support {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  return o;
}

// Both ways of starting a child: posix_spawn, and fork and exec for a child tied to this process.
constexpr bool kBothStarts[] = {false, true};

SpawnOptions tied_if(SpawnOptions o, bool tied) {
  o.die_with_parent = tied;
  return o;
}

CollectedOutput run(const SpawnOptions& o) {
  auto child = ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return CollectedOutput{ExitStatus(-1), "", ""};
  auto out = child->collect_output({}, ProcessClock::now() + 20s);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return CollectedOutput{ExitStatus(-1), "", ""};
  return *out;
}

// 'R', 'S', 'Z', ... for a live or zombie pid; nothing once it is gone.
std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

// True once `pid` no longer exists; polls with a deadline because the reaper runs on its own.
bool vanishes(pid_t pid) {
  const auto until = ProcessClock::now() + 10s;
  while (ProcessClock::now() < until) {
    const auto state = proc_state(pid);
    if (!state) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// True once `pid` has ended: gone, or a zombie that someone else has yet to reap.
bool ends(pid_t pid) {
  const auto until = ProcessClock::now() + 10s;
  while (ProcessClock::now() < until) {
    const auto state = proc_state(pid);
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), c.code);
    EXPECT_EQ(status->signal(), c.signal);
    EXPECT_EQ(status->success(), c.code == 0);
    // A second wait answers from the recorded status instead of waiting on a reaped pid.
    auto again = child->wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->raw(), status->raw());
  }
}

TEST(ChildProcessTest, SpawnFailuresCarryTheSystemError) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    SpawnOptions options;
    int errnum;
  };
  SpawnOptions missing_program;
  missing_program.program = "kavro-no-such-program-xyz";
  SpawnOptions missing_cwd = sh("exit 0");
  missing_cwd.cwd = dir.path() / "missing";
  SpawnOptions nul_arg = sh(std::string("echo a\0b", 8));
  SpawnOptions nul_env = sh("exit 0");
  nul_env.env_set = {{"KAVRO_TEST_NUL", std::string("a\0b", 3)}};
  SpawnOptions folder;
  folder.program = dir.path().string();
  SpawnOptions empty_name;
  const Case cases[] = {
      {"missing program", missing_program, ENOENT},
      {"missing working directory", missing_cwd, ENOENT},
      {"NUL in an argument", nul_arg, EINVAL},
      {"NUL in an environment value", nul_env, EINVAL},
      {"a folder as the program", folder, EACCES},
      {"an empty program name", empty_name, ENOENT},
  };
  for (const bool tied : kBothStarts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tied ? " (tied)" : ""));
      auto child = ChildProcess::spawn(tied_if(c.options, tied));
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().kind, ProcessError::Kind::kSpawn);
      EXPECT_EQ(child.error().errnum, c.errnum);
      EXPECT_NE(child.error().message().find("(os error " + std::to_string(c.errnum) + ")"),
                std::string::npos);
    }
  }
}

TEST(ChildProcessTest, RunsInTheGivenDirectory) {
  testsupport::TempDir dir;
  for (const bool tied : kBothStarts) {
    auto o = tied_if(sh("pwd -P"), tied);
    o.cwd = dir.path();
    const auto out = run(o);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\n");
  }
}

TEST(ChildProcessTest, EnvironmentIsAddedReplacedAndRemoved) {
  ::setenv("KAVRO_TEST_KEEP", "kept", 1);
  ::setenv("KAVRO_TEST_REPLACE", "old", 1);
  ::setenv("KAVRO_TEST_REMOVE", "secret", 1);
  auto o = sh(
      "echo \"$KAVRO_TEST_KEEP|$KAVRO_TEST_REPLACE|${KAVRO_TEST_REMOVE-unset}|$KAVRO_TEST_NEW\"");
  o.env_set = {{"KAVRO_TEST_REPLACE", "first"},
               {"KAVRO_TEST_NEW", "new value"},
               {"KAVRO_TEST_REPLACE", "new"}};
  o.env_remove = {"KAVRO_TEST_REMOVE"};
  for (const bool tied : kBothStarts) {
    EXPECT_EQ(run(tied_if(o, tied)).out, "kept|new|unset|new value\n") << tied;
  }
  // The parent's own environment is left alone.
  EXPECT_STREQ(::getenv("KAVRO_TEST_REPLACE"), "old");
  EXPECT_STREQ(::getenv("KAVRO_TEST_REMOVE"), "secret");
  ::unsetenv("KAVRO_TEST_KEEP");
  ::unsetenv("KAVRO_TEST_REPLACE");
  ::unsetenv("KAVRO_TEST_REMOVE");
}

TEST(ChildProcessTest, ChildStartsWithEmptyMaskAndDefaultSigpipe) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  SpawnOptions o;
  o.program = "grep";
  o.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  o.stdout_mode = Stdio::kPipe;
  std::vector<CollectedOutput> outs;
  for (const bool tied : kBothStarts) outs.push_back(run(tied_if(o, tied)));

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  for (const auto& out : outs) {
    const auto field = [&](std::string_view name) -> unsigned long long {
      const auto at = out.out.find(name);
      if (at == std::string::npos) return ~0ULL;
      return std::stoull(out.out.substr(at + name.size()), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk:"), 0u) << out.out;
    EXPECT_EQ(field("SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u) << out.out;
  }
}

TEST(ChildProcessTest, CollectsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Filling standard error first would block a child whose parent reads standard output alone.
  const auto out =
      run(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr '\\0' o"));
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.err.size(), 1048576u);
  EXPECT_EQ(out.out.size(), 2097152u);
  EXPECT_EQ(out.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(out.out.find_first_not_of('o'), std::string::npos);
}

TEST(ChildProcessTest, CollectKeepsStreamsApartAndStatus) {
  const auto out = run(sh("printf a; printf b >&2; exit 4"));
  EXPECT_EQ(out.out, "a");
  EXPECT_EQ(out.err, "b");
  EXPECT_EQ(out.status.code(), 4);
}

TEST(ChildProcessTest, DeadlineEndsTheWaitAndLeavesTheChildToTheCaller) {
  auto child = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  const auto start = ProcessClock::now();
  auto out = child->collect_output({}, start + 100ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ProcessError::Kind::kTimedOut);
  EXPECT_LT(ProcessClock::now() - start, 5s);
  EXPECT_EQ(proc_state(child->pid()).value_or('?') != 'Z', true);
  auto wait = child->wait_until({}, ProcessClock::now() + 20ms);
  ASSERT_FALSE(wait.has_value());
  EXPECT_EQ(wait.error().kind, ProcessError::Kind::kTimedOut);
  child->kill();
  ASSERT_TRUE(child->status().has_value());
  EXPECT_EQ(child->status()->signal(), SIGKILL);
}

TEST(ChildProcessTest, PassedDeadlineTimesOutAtTheFirstCheck) {
  auto child = ChildProcess::spawn(sh("exit 0"));
  ASSERT_TRUE(child.has_value());
  auto out = child->collect_output({}, ProcessClock::now());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ProcessError::Kind::kTimedOut);
}

TEST(ChildProcessTest, StopTokenCancelsWaitsPromptly) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop requested before the wait" : "stop requested during the wait");
    auto child = ChildProcess::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    std::stop_source source;
    if (before) source.request_stop();
    std::jthread stopper([&] {
      if (!before) source.request_stop();
    });
    const auto start = ProcessClock::now();
    auto out = child->collect_output(source.get_token(), std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessError::Kind::kCancelled);
    EXPECT_LT(ProcessClock::now() - start, 5s);
    child->kill();
  }
  // The same for a plain wait and a descriptor wait. A cancelled wait leaves the child running:
  // it must end with the test, not outlive it.
  SpawnOptions o = sh("exec sleep 30");
  o.kill_on_drop = true;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  auto wait = child->wait_until(source.get_token(), std::nullopt);
  ASSERT_FALSE(wait.has_value());
  EXPECT_EQ(wait.error().kind, ProcessError::Kind::kCancelled);
  auto ready = wait_fd(child->stdout_fd(), POLLIN, source.get_token(), std::nullopt);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().kind, ProcessError::Kind::kCancelled);
}

// Blocks until `pid` has ended, leaving it to be reaped by its owner.
void await_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

TEST(ChildProcessTest, StopAfterTheChildEndedKeepsItsResult) {
  for (const bool tied : kBothStarts) {
    SCOPED_TRACE(tied ? "fork and exec" : "posix_spawn");
    auto child = ChildProcess::spawn(tied_if(sh("printf out; printf err >&2; exit 4"), tied));
    ASSERT_TRUE(child.has_value());
    await_exit(child->pid());
    std::stop_source source;
    source.request_stop();
    auto out = child->collect_output(source.get_token(), std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->status.code(), 4);
    EXPECT_EQ(out->out, "out");
    EXPECT_EQ(out->err, "err");
  }
  // Ended, but what it started in the background still holds its output open: the output is
  // not complete, so the stop stands, at once.
  testsupport::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto child = ChildProcess::spawn(sh("sleep 30 & echo $! > '" + pid_file.string() + "'"));
  ASSERT_TRUE(child.has_value());
  await_exit(child->pid());
  std::stop_source source;
  source.request_stop();
  auto out = child->collect_output(source.get_token(), std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 1);
  ::kill(sleeper, SIGKILL);
}

TEST(ChildProcessTest, PipesCarryALineBothWays) {
  SpawnOptions o;
  o.program = "cat";
  o.stdin_mode = Stdio::kPipe;
  o.stdout_mode = Stdio::kPipe;
  o.kill_on_drop = true;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  const auto deadline = ProcessClock::now() + 10s;
  ASSERT_TRUE(write_all(child->stdin_fd(), "{\"id\":1}\n", {}, deadline).has_value());
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    auto n = read_some(child->stdout_fd(), buf, {}, deadline);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "{\"id\":1}\n");

  // Nothing more to read: the wait gives up at its deadline.
  auto idle = read_some(child->stdout_fd(), buf, {}, ProcessClock::now() + 20ms);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, ProcessError::Kind::kTimedOut);

  // Closing the child's input ends it, and its output reaches end of file.
  child->close_stdin();
  auto eof = read_some(child->stdout_fd(), buf, {}, deadline);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);
  auto status = child->wait_until({}, deadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ChildProcessTest, TryWaitSeesExitWithoutBlocking) {
  SpawnOptions o = sh("read line; exit 7");
  o.stdin_mode = Stdio::kPipe;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  child->close_stdin();
  auto status = child->wait_until({}, ProcessClock::now() + 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 7);
  auto done = child->try_wait();
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->code(), 7);
}

TEST(ChildProcessTest, NullStreamsReadNothingAndSwallowOutput) {
  SpawnOptions o = sh("cat; echo visible; echo hidden >&2");
  o.stdin_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  for (const bool tied : kBothStarts) {
    const auto out = run(tied_if(o, tied));
    EXPECT_EQ(out.out, "visible\n");
    EXPECT_EQ(out.err, "");
  }
}

TEST(ChildProcessTest, ChildrenLeftRunningAreReapedWhenTheyEnd) {
  // Ends at once, left behind through the destructor.
  pid_t quick;
  {
    auto child = ChildProcess::spawn(sh("exit 0"));
    ASSERT_TRUE(child.has_value());
    quick = child->pid();
  }
  EXPECT_TRUE(vanishes(quick));

  // Still running when left; it ends later and is reaped then.
  auto child = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  const pid_t slow = child->pid();
  child->leave_running();
  EXPECT_NE(proc_state(slow).value_or('Z'), 'Z');
  ::kill(slow, SIGKILL);  // the reaper has not waited for it yet: it cannot have exited
  EXPECT_TRUE(vanishes(slow));
}

TEST(ChildProcessTest, KillOnDropKillsAndReaps) {
  SpawnOptions o = sh("exec sleep 30");
  o.kill_on_drop = true;
  pid_t pid;
  {
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_FALSE(proc_state(pid).has_value());
}

void kill_ends_the_whole_process_group(bool tied);

TEST(ChildProcessTest, KillEndsTheWholeProcessGroup) {
  for (const bool tied : kBothStarts) {
    SCOPED_TRACE(tied);
    kill_ends_the_whole_process_group(tied);
  }
}

TEST(ChildProcessTest, TiedChildOutlivesTheThreadThatStartedItButNotTheProcess) {
  // The kernel ties the death signal to the thread that forked; a child started from a
  // short-lived thread must still run after that thread is gone.
  std::optional<ChildProcess> child;
  std::jthread([&] {
    auto started = ChildProcess::spawn(tied_if(sh("exec sleep 30"), true));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto still = child->wait_until({}, ProcessClock::now() + 300ms);
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().kind, ProcessError::Kind::kTimedOut);
  child->kill();

  // A process that starts a tied child and then ends takes the child with it, even though it
  // ends without running a destructor. Forked without exec, so it also has to start its own
  // spawner thread.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(report[0]);
    auto started = ChildProcess::spawn(tied_if(sh("exec sleep 30"), true));
    const pid_t pid = started ? started->pid() : -1;
    [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends(grandchild));
}

void kill_ends_the_whole_process_group(bool tied) {
  // Orphans come to this process instead of init, so the test can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SpawnOptions o = tied_if(sh("sleep 30 & echo $!; wait"), tied);
  o.own_process_group = true;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  std::string line;
  char buf[64];
  const auto deadline = ProcessClock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto n = read_some(child->stdout_fd(), buf, {}, deadline);
    ASSERT_TRUE(n.has_value() && *n > 0);
    line.append(buf, *n);
  }
  const pid_t grandchild = std::stoi(line);
  child->kill();
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  while (reaped == 0 && ProcessClock::now() < deadline) {
    reaped = ::waitpid(grandchild, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(1ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace kavro::support
