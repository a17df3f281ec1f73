// The hooks file against real files in a temporary project, and real `sh` hook runs.
#include "kavro/config/hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "kavro/testsupport/log_capture.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Each test gets a project directory under the temporary root. The hooks file sits at
// .kavro/hooks.toml inside it.
class HooksTest : public testsupport::TempEnvTest {
 protected:
  fs::path project() const { return root() / "project"; }
  void write_hooks(std::string_view text) const {
    write_file(project() / ".kavro" / "hooks.toml", text);
  }
};

// Shows the accepted shapes for an event. It can be a string, or a one-key table whose value is an
// empty table or an empty array. It can also be set through a [hooks.event.after_turn] header.
// Unknown keys at the top and in an entry are ignored, and commands are kept byte for byte, spaces
// included.
TEST_F(HooksTest, LoadsEveryAcceptedShape) {
  write_hooks(R"(
ignored_top = 1
[[hooks]]
event = "before_turn"
command = "echo one"
note = "ignored"

[[hooks]]
event = { after_turn = {} }
command = "echo two"

[[hooks]]
event = { before_turn = [] }
command = " spaced  "

[[hooks]]
command = "echo four"
[hooks.event.after_turn]
)");
  const auto plugins = PluginsConfig::load(project());
  const std::vector<HookConfig> expected{{HookEvent::kBeforeTurn, "echo one"},
                                         {HookEvent::kAfterTurn, "echo two"},
                                         {HookEvent::kBeforeTurn, " spaced  "},
                                         {HookEvent::kAfterTurn, "echo four"}};
  EXPECT_EQ(plugins.hooks, expected);

  // A hook can also be written as an array, where the first element is the event, the second the
  // command and any further elements are ignored. Inline tables and arrays may be mixed in the
  // same list.
  write_hooks(
      R"(hooks = [["after_turn", "a", "ignored third"], {event = "before_turn", command = "b"}])");
  EXPECT_EQ(PluginsConfig::load(project()).hooks,
            (std::vector<HookConfig>{{HookEvent::kAfterTurn, "a"}, {HookEvent::kBeforeTurn, "b"}}));
}

// Loading is all or nothing. Most cases prepend a valid hook (good), and one faulty entry or a
// parse failure still discards it along with everything else.
TEST_F(HooksTest, AnyFaultGivesNoHooksAtAll) {
  const std::string good = "[[hooks]]\nevent = \"before_turn\"\ncommand = \"true\"\n\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"no hooks key", "other = 1\n"},
      {"event with a hyphen", good + "[[hooks]]\nevent = \"before-turn\"\ncommand = \"x\"\n"},
      {"event in capitals", good + "[[hooks]]\nevent = \"Before_Turn\"\ncommand = \"x\"\n"},
      {"missing command", good + "[[hooks]]\nevent = \"after_turn\"\n"},
      {"missing event", good + "[[hooks]]\ncommand = \"x\"\n"},
      {"number as command", good + "[[hooks]]\nevent = \"after_turn\"\ncommand = 1\n"},
      {"event table with two entries",
       good + "[[hooks]]\nevent = { after_turn = {}, before_turn = {} }\ncommand = \"x\"\n"},
      {"event table with no entry", good + "[[hooks]]\nevent = {}\ncommand = \"x\"\n"},
      {"event table with a value",
       good + "[[hooks]]\nevent = { after_turn = 1 }\ncommand = \"x\"\n"},
      {"event table with a non-empty table",
       good + "[[hooks]]\nevent = { after_turn = { a = 1 } }\ncommand = \"x\"\n"},
      {"array of one element", "hooks = [[\"before_turn\"]]\n"},
      {"scalar hook", "hooks = [\"before_turn\"]\n"},
      {"single [hooks] table", "[hooks]\nevent = \"before_turn\"\ncommand = \"x\"\n"},
      {"hooks as a string", "hooks = \"x\"\n"},
      {"not TOML", good + "this is not toml\n"},
      {"key defined twice", "[[hooks]]\nevent = \"before_turn\"\nevent = \"after_turn\"\n"},
      {"not UTF-8", "[[hooks]]\nevent = \"before_turn\"\ncommand = \"echo \xff\"\n"},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_hooks(c.text);
    EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
  }
}

// A missing file and a directory at the file's path both give no hooks. Running an empty hook set
// then succeeds for either event.
TEST_F(HooksTest, MissingOrNonRegularFileGivesNoHooks) {
  EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
  fs::create_directories(project() / ".kavro" / "hooks.toml");
  EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
  for (auto event : {HookEvent::kBeforeTurn, HookEvent::kAfterTurn}) {
    EXPECT_TRUE(run_hooks(PluginsConfig::load(project()), event, project(), {}).has_value());
  }
}

// A link that resolves inside the project is followed. A link leading outside the project, or to a
// special file such as /proc/self/pagemap, is refused.
TEST_F(HooksTest, AFileLinkedOutsideTheProjectOrEndlessGivesNoHooks) {
  const std::string hooks = "[[hooks]]\nevent = \"before_turn\"\ncommand = \"true\"\n";
  write_file(root() / "outside.toml", hooks);
  write_file(project() / "conf" / "hooks.toml", hooks);
  const fs::path file = project() / ".kavro" / "hooks.toml";
  fs::create_directories(file.parent_path());

  fs::create_symlink("../conf/hooks.toml", file);
  EXPECT_EQ(PluginsConfig::load(project()).hooks.size(), 1u);
  fs::remove(file);

  fs::create_symlink(root() / "outside.toml", file);
  EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
  fs::remove(file);

  fs::create_symlink("/proc/self/pagemap", file);
  EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
}

// The file is read again at every use, twice a turn: a refusal is named once per run, and an
// edit still takes effect at the next use.
TEST_F(HooksTest, AFileLeftOutIsNamedOnceAndStillReadAgain) {
  const std::string hooks = "[[hooks]]\nevent = \"before_turn\"\ncommand = \"true\"\n";
  write_file(root() / "outside.toml", hooks);
  const fs::path file = project() / ".kavro" / "hooks.toml";
  fs::create_directories(file.parent_path());
  fs::create_symlink(root() / "outside.toml", file);

  // Captures warnings from the kavro_config target so the refusal's log line can be counted.
  testsupport::LogCapture log("kavro_config=warn");
  // Three loads of the same refused file must log only one warning.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PluginsConfig::load(project()).hooks.empty());
  const auto lines = log.lines_with("file left out");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("file left out what=hooks path=" + file.string() +
                          " reason=the file's link leads outside the project"),
            std::string::npos)
      << lines[0];

  // After the link is replaced by a regular file, the next load reads it. A past refusal is not
  // cached.
  fs::remove(file);
  write_hooks(hooks);
  EXPECT_EQ(PluginsConfig::load(project()).hooks.size(), 1u);
}

// Only hooks for the requested event run, in list order and inside the project directory. The
// first non-zero exit stops the run, so "three" is never written.
TEST_F(HooksTest, RunsInOrderAndStopsAtTheFirstFailure) {
  fs::create_directories(project());
  const PluginsConfig plugins{{
      {HookEvent::kBeforeTurn, "echo one >> log"},
      {HookEvent::kAfterTurn, "echo after >> log"},
      {HookEvent::kBeforeTurn, "echo two >> log; exit 3"},
      {HookEvent::kBeforeTurn, "echo three >> log"},
  }};
  auto result = run_hooks(plugins, HookEvent::kBeforeTurn, project(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::kHookFailed);
  EXPECT_EQ(result.error().command(), "echo two >> log; exit 3");
  EXPECT_EQ(result.error().code(), 3);
  EXPECT_EQ(result.error().message(),
            "plugin hook failed: `echo two >> log; exit 3` (exit Some(3))");
  EXPECT_EQ(read_file(project() / "log"), "one\ntwo\n");

  // An after_turn run never starts a before_turn hook.
  fs::remove(project() / "log");
  ASSERT_TRUE(run_hooks(plugins, HookEvent::kAfterTurn, project(), {}).has_value());
  EXPECT_EQ(read_file(project() / "log"), "after\n");
}

// A hook killed by a signal reports no exit code, shown as None. A command the shell cannot find
// exits with 127.
TEST_F(HooksTest, HowAHookEndedIsReported) {
  fs::create_directories(project());
  struct Case {
    const char* command;
    std::optional<int> code;
    const char* message_end;
  };
  const Case cases[] = {
      {"kill -9 $$", std::nullopt, "(exit None)"},
      {"kavro-no-such-command-xyz", 127, "(exit Some(127))"},
      {"exit 255", 255, "(exit Some(255))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const PluginsConfig plugins{{{HookEvent::kAfterTurn, c.command}}};
    auto result = run_hooks(plugins, HookEvent::kAfterTurn, project(), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::kHookFailed);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_TRUE(result.error().message().ends_with(c.message_end)) << result.error().message();
  }
}

// A working directory that does not exist gives a kRead error naming that directory, and no hook
// starts. A command containing a NUL byte also fails as kRead.
TEST_F(HooksTest, AHookThatCannotStartIsAReadErrorNamingTheDirectory) {
  const fs::path missing = root() / "missing";
  const PluginsConfig plugins{
      {{HookEvent::kBeforeTurn, "echo ran > " + (root() / "ran").string()},
       {HookEvent::kBeforeTurn, "echo later > " + (root() / "later").string()}}};
  auto result = run_hooks(plugins, HookEvent::kBeforeTurn, missing, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::kRead);
  EXPECT_EQ(result.error().path(), missing);
  EXPECT_EQ(result.error().message(),
            "failed to read " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(result.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_FALSE(fs::exists(root() / "ran"));
  EXPECT_FALSE(fs::exists(root() / "later"));

  fs::create_directories(project());
  const PluginsConfig nul{{{HookEvent::kBeforeTurn, std::string("echo a\0b", 8)}}};
  auto bad = run_hooks(nul, HookEvent::kBeforeTurn, project(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::kRead);
}

// The extra variables reach only the hook's environment. This process keeps KAVRO_TEST_HOOK_VAR as
// "old". The prompt, with quotes, $, a newline and backticks, arrives unchanged. The hook's
// working directory is the canonical project path.
TEST_F(HooksTest, TheHookSeesThePromptTheDirectoryAndReplacedVariables) {
  fs::create_directories(project());
  set_env("KAVRO_TEST_HOOK_VAR", "old");
  const std::string prompt = "fix the \"bug\" in $HOME\nand `this`";
  const PluginsConfig plugins{{{HookEvent::kBeforeTurn,
                                "printf '%s' \"$KAVRO_PROMPT\" > prompt.txt; pwd -P > where.txt; "
                                "printf '%s' \"$KAVRO_TEST_HOOK_VAR\" > var.txt"}}};
  ASSERT_TRUE(run_hooks(plugins, HookEvent::kBeforeTurn, project(),
                        {{"KAVRO_PROMPT", prompt}, {"KAVRO_TEST_HOOK_VAR", "new"}})
                  .has_value());
  EXPECT_EQ(read_file(project() / "prompt.txt"), prompt);
  EXPECT_EQ(read_file(project() / "where.txt"), fs::canonical(project()).string() + "\n");
  EXPECT_EQ(read_file(project() / "var.txt"), "new");
  EXPECT_STREQ(::getenv("KAVRO_TEST_HOOK_VAR"), "old");
  unset_env("KAVRO_TEST_HOOK_VAR");
}

// A stop request ends the run as cancelled and starts no further hook. The running hook is left
// alive, which is why the test kills it at the end.
TEST_F(HooksTest, StopLeavesTheRunningHookAndStartsNoOther) {
  fs::create_directories(project());
  const PluginsConfig plugins{
      {{HookEvent::kBeforeTurn, "echo $$ > pid.tmp; mv pid.tmp pid; exec sleep 30"},
       {HookEvent::kBeforeTurn, "echo later > later"}}};
  std::stop_source source;
  std::jthread stopper([&] {
    // The ten-second cap means the stop request is still sent even if the hook never writes its
    // pid file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(project() / "pid") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    source.request_stop();
  });
  auto result = run_hooks(plugins, HookEvent::kBeforeTurn, project(), {}, source.get_token());
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(fs::exists(project() / "later"));
  const auto pid = std::stoi(read_file(project() / "pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the hook should still run";
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kavro::config
