// The shell tool with real `sh` runs: the report, exit codes and signals, both output streams,
// large output, the time-out and cancellation that leave the command running, and the
// restricted mode's screening and environment clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kavro/config/config.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;

// Each test gets its own workspace folder "ws" under the canonical temp root, and that folder is
// created before any command runs in it.
class ShellToolTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The workspace is made canonical so that the `pwd` case in ReportFormat can compare the
    // shell's output with the resolved path.
    ctx_.workspace = fs::canonical(root()) / "ws";
    fs::create_directories(ctx_.workspace);
  }
  std::expected<ToolOutput, ToolError> run(const config::ShellToolConfig& config,
                                           const std::string& command, std::stop_token stop = {}) {
    // A fresh tool is built from the config for every call, and the arguments object carries only
    // the "command" key.
    return make_shell_tool(config)->execute({{"command", command}}, ctx_, stop);
  }
  // On failure this records the command and the error, then returns an empty ToolOutput so the
  // caller's comparisons still run and fail visibly. The streamed message is evaluated only when
  // the expectation fails, so error() is read only when there is an error.
  ToolOutput ok(const std::string& command, const config::ShellToolConfig& config = {}) {
    auto result = run(config, command);
    EXPECT_TRUE(result) << command << ": " << result.error().message();
    return result ? *result : ToolOutput{};
  }
  // Waits (bounded) for the command to write its pid, then checks it is alive.
  pid_t wait_for_pid(const fs::path& file) {
    // The 20 second bound keeps a command that never starts from hanging the test; callers treat
    // -1 as failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(file);
      // The pid counts as complete only once the trailing newline from `echo` is there, so a
      // partly written number is never parsed.
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::yield();
    }
    return -1;
  }

  ToolContext ctx_;
};

// Restricted mode with an empty allowlist applies only the denylist screening; a non-empty
// allowlist also requires the first word to match an entry.
config::ShellToolConfig restricted(std::vector<std::string> allowlist = {}) {
  config::ShellToolConfig config;
  config.sandbox = config::ShellSandboxMode::kRestricted;
  config.allowlist = std::move(allowlist);
  return config;
}

// The report starts with "exit_code: N" and a newline. It adds a "stdout:" section and a "stderr:"
// section only when that stream is non-empty, and no newline is added after the raw text. A death
// by signal reports -1. A byte that is not valid UTF-8 is not passed through raw. The command runs
// in the workspace.
TEST_F(ShellToolTest, ReportFormat) {
  struct Case {
    std::string command;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"exit 3", "exit_code: 3\n", true},
      {"true", "exit_code: 0\n", false},
      {"echo hi", "exit_code: 0\nstdout:\nhi\n", false},
      {"printf a; printf b >&2", "exit_code: 0\nstdout:\nastderr:\nb", false},
      {"printf oops >&2; exit 1", "exit_code: 1\nstderr:\noops", true},
      {"kill -9 $$", "exit_code: -1\n", true},
      {"printf '\\377ok'", "exit_code: 0\nstdout:\n\xef\xbf\xbdok", false},
      {"pwd", "exit_code: 0\nstdout:\n" + ctx_.workspace.native() + "\n", false},
  };
  for (const auto& c : cases) {
    // Every case goes through ok(), so a non-zero exit or a signal is still a successful tool
    // call, marked only by is_error.
    const ToolOutput out = ok(c.command);
    EXPECT_EQ(out.content, c.content) << c.command;
    EXPECT_EQ(out.is_error, c.is_error) << c.command;
  }
}

TEST_F(ShellToolTest, SchemaAndArguments) {
  auto tool = make_shell_tool({});
  EXPECT_EQ(tool->name(), "shell");
  EXPECT_TRUE(tool->requires_approval());
  // nlohmann::json objects keep keys sorted, which makes this exact dump stable.
  EXPECT_EQ(tool->parameters().dump(),
            R"j({"properties":{"command":{"description":"Shell command to run","type":"string"}},)j"
            R"j("required":["command"],"type":"object"})j");
  // A missing key, a non-string command and a non-object argument value all give the same error.
  for (const json& args : {json::object(), json({{"command", 1}}), json("ls")}) {
    auto result = tool->execute(args, ctx_, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid arguments: missing command");
  }
}

TEST_F(ShellToolTest, LargeOutputOnBothStreams) {
  // Both streams carry megabytes at the same time, so both pipes can fill. The output must still
  // arrive whole, with stdout first and then stderr.
  const ToolOutput out =
      ok("head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(out.content, "exit_code: 0\nstdout:\n" + std::string(3000000, 'o') + "stderr:\n" +
                             std::string(2000000, 'e'));
}

TEST_F(ShellToolTest, TimeOutLeavesTheCommandRunning) {
  // A time-out of 0 also times out immediately instead of meaning "no limit", and the message
  // repeats the configured value.
  for (std::uint64_t timeout : {1u, 0u}) {
    const fs::path pid_file = ctx_.workspace / ("pid" + std::to_string(timeout));
    config::ShellToolConfig config;
    config.timeout_secs = timeout;
    const auto started = std::chrono::steady_clock::now();
    // Because of `exec`, the pid written by `echo $$` becomes the pid of `sleep` itself, so that
    // pid names the process that must survive.
    auto result = run(config, "echo $$ > " + pid_file.native() + "; exec sleep 60");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "tool shell failed: command timed out after " + std::to_string(timeout) + "s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const pid_t pid = wait_for_pid(pid_file);
    ASSERT_GT(pid, 0);
    // Signal 0 only probes whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the command should still be running";
    ::kill(pid, SIGKILL);  // the background reaper collects it
  }
}

TEST_F(ShellToolTest, CancelledCallReturnsPromptlyAndLeavesTheCommandRunning) {
  const fs::path pid_file = ctx_.workspace / "pid";
  std::stop_source stop;
  std::jthread canceller([&] {
    // Stop is requested only after the pid file appears, so the cancellation hits a command that
    // is really running rather than one not yet spawned.
    if (wait_for_pid(pid_file) > 0) stop.request_stop();
  });
  auto result = run({}, "echo $$ > " + pid_file.native() + "; exec sleep 60", stop.get_token());
  EXPECT_FALSE(result);
  // The canceller is joined before the pid is read again, so it no longer uses the stop source.
  canceller.join();
  const pid_t pid = wait_for_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST_F(ShellToolTest, StopJustAfterTheCommandExitedKeepsItsReport) {
  std::stop_source stop;
  // Holds the collection back until the command has exited, then stops the call.
  support::set_collect_output_hook([&](pid_t pid) {
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, so the tool's own wait still collects the
    // status. The loop repeats only when waitid is interrupted by a signal.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // The stop arrives after the command has exited but before its output is collected, and the
    // full report must still be returned.
    stop.request_stop();
  });
  auto result = run({}, "echo out; echo err >&2; exit 3", stop.get_token());
  // The hook is cleared before any ASSERT can return early, so it never leaks into later tests.
  support::set_collect_output_hook({});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "exit_code: 3\nstdout:\nout\nstderr:\nerr\n");
  EXPECT_TRUE(result->is_error);
}

// A workspace that does not exist is a kIo tool error, not a failed command report.
TEST_F(ShellToolTest, MissingWorkspaceIsIoError) {
  ctx_.workspace /= "gone";
  auto result = run({}, "true");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ToolError::Kind::kIo);
}

// The denylist matches anywhere in the command and ignores case, and "rm -rf /tmp/build" is caught
// by its `rm -rf /` prefix. For the allowlist, leading blanks are skipped, a tab separates words,
// and the first word must match exactly with case. "ls;" fails the allowlist check before the
// control-syntax check applies, while "ls ;" passes it and is then refused as control syntax.
TEST_F(ShellToolTest, RestrictedScreening) {
  struct Case {
    std::string command;
    std::vector<std::string> allowlist;
    std::string refusal;  // empty: the command runs
  };
  const std::string listed = "blocked by sandbox: command must start with one of: echo, ls";
  const std::string control =
      "blocked by sandbox: shell control syntax is not allowed with an allowlist";
  const Case cases[] = {
      {"SUDO ls", {}, "blocked by sandbox: contains `sudo `"},
      {"rm -rf /tmp/build", {}, "blocked by sandbox: contains `rm -rf /`"},
      {"curl x; sudo y", {}, "blocked by sandbox: contains `sudo `"},
      {"echo x > /dev/null", {}, "blocked by sandbox: contains `> /dev/`"},
      {"chmod 777 f", {}, "blocked by sandbox: contains `chmod 777`"},
      {"Wget x", {}, "blocked by sandbox: contains `wget `"},
      {"mkfs.ext4 d", {}, "blocked by sandbox: contains `mkfs.`"},
      {":(){ :|:& };:", {}, "blocked by sandbox: contains `:(){`"},
      {"echo curl", {}, ""},
      {"echo hi | sh", {}, "blocked by sandbox: piped shell execution"},
      {"echo hi |sh", {}, "blocked by sandbox: piped shell execution"},
      {"echo hi | BASH", {}, "blocked by sandbox: piped shell execution"},
      {"echo true |bash", {}, ""},
      {"  echo ok", {"echo", "ls"}, ""},
      {"ls\t-d .", {"echo", "ls"}, ""},
      {"ls", {"echo", "ls"}, ""},
      {"ECHO ok", {"echo", "ls"}, listed},
      {"lsblk", {"echo", "ls"}, listed},
      {"true", {"echo", "ls"}, listed},
      {"ls; rm x", {"echo", "ls"}, listed},
      {"ls ; rm x", {"echo", "ls"}, control},
      {"ls && rm x", {"echo", "ls"}, control},
      {"ls | wc", {"echo", "ls"}, control},
      {"echo $(id)", {"echo", "ls"}, control},
      {"echo `id`", {"echo", "ls"}, control},
      {"echo a\nrm x", {"echo", "ls"}, control},
      {"git status", {"git status"}, ""},
  };
  for (const auto& c : cases) {
    auto result = run(restricted(c.allowlist), c.command);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.command << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.command;
      // Every refusal is a tool failure whose message carries the "tool shell failed: " prefix.
      EXPECT_EQ(result.error().message(), "tool shell failed: " + c.refusal) << c.command;
    }
  }
}

// Outside restricted mode, the allowlist and the denylist (note the `sudo ` in the echo) are
// ignored and the environment is passed on whole.
TEST_F(ShellToolTest, OffModeRunsEverythingAndKeepsTheEnvironment) {
  set_env("OPENAI_API_KEY", "k1");
  set_env("ANTHROPIC_API_KEY", "k2");
  set_env("AWS_SECRET_ACCESS_KEY", "k3");
  set_env("KAVRO_OTHER", "kept");
  const std::string show =
      "echo 'sudo ' \"$OPENAI_API_KEY$ANTHROPIC_API_KEY$AWS_SECRET_ACCESS_KEY$KAVRO_OTHER\"";
  config::ShellToolConfig off;
  off.allowlist = {"nothing"};
  EXPECT_EQ(ok(show, off).content, "exit_code: 0\nstdout:\nsudo  k1k2k3kept\n");

  // Restricted: the three keys are gone, everything else stays.
  EXPECT_EQ(ok("echo \"$OPENAI_API_KEY$ANTHROPIC_API_KEY$AWS_SECRET_ACCESS_KEY$KAVRO_OTHER\"",
               restricted())
                .content,
            "exit_code: 0\nstdout:\nkept\n");
}

}  // namespace
}  // namespace kavro::tools
