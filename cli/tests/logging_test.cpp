// Start-up logging: the filter of each mode, the override variable, the debug log file with its
// notice, the fallback to standard output, and colours.
#include "kavro/cli/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "kavro/support/log.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::cli {
namespace {

using testsupport::read_file;
using testsupport::TempEnvTest;
using testsupport::write_file;

// Fixture for the logging set-up tests; init_logging is called again in several tests and in
// loops, so each call is expected to replace the previous sinks and filter rather than add to
// them.
class LoggingTest : public TempEnvTest {
 protected:
  // The debug log lives under the temporary home, so tests can check whether init_logging created
  // or appended to it without touching a real profile.
  std::filesystem::path log_path() const { return home() / ".local/share/kavro/logs/debug.log"; }

  // Logs one event per level on a few targets.
  static void emit() {
    // Each target and level is chosen so the filters separate them: in verbose mode the manager
    // INFO and openai DEBUG lines are kept while the client DEBUG and the other::crate lines are
    // dropped; in default mode only the WARN line passes.
    support::logger("kavro_mcp::manager")->info("connected MCP server");
    support::logger("kavro_mcp::client")->debug("MCP send");
    support::logger("kavro_llm::provider::openai")->debug("request body");
    support::logger("other::crate")->warn("other warning");
    support::logger("other::crate")->info("other info");
    // Flushing every registered logger makes sure the captured streams and the file hold all five
    // events before the test reads them.
    spdlog::apply_all([](const auto& l) { l->flush(); });
  }
};

TEST_F(LoggingTest, DefaultKeepsWarningsOnStderr) {
  testing::internal::CaptureStderr();
  // Without verbose, no log file is created, and only warnings and above from any target reach
  // standard error.
  init_logging(false, log_path());
  emit();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("other warning"), std::string::npos) << err;
  EXPECT_EQ(err.find("other info"), std::string::npos) << err;
  EXPECT_EQ(err.find("connected MCP server"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(LoggingTest, HeldConsoleLinesComeOutInOrderWhenReleased) {
  // Turning colours off keeps the exact "ERROR kavro_mcp::manager: ..." match at the end free of
  // escape codes.
  set_env("NO_COLOR", "1");
  testing::internal::CaptureStderr();
  init_logging(false, log_path());
  support::logger("other::crate")->warn("before");
  // While held, console lines are buffered instead of written; the capture must show only
  // "before".
  hold_console_log(true);
  support::logger("other::crate")->warn("while held 1");
  support::logger("kavro_mcp::manager")->error("while held 2");
  spdlog::apply_all([](const auto& l) { l->flush(); });
  const std::string held = testing::internal::GetCapturedStderr();
  EXPECT_NE(held.find("before"), std::string::npos) << held;
  EXPECT_EQ(held.find("while held"), std::string::npos) << "nothing reaches the screen meanwhile";

  testing::internal::CaptureStderr();
  // Releasing writes the buffered lines in arrival order, and ahead of anything logged after the
  // release.
  hold_console_log(false);
  support::logger("other::crate")->warn("after");
  spdlog::apply_all([](const auto& l) { l->flush(); });
  const std::string released = testing::internal::GetCapturedStderr();
  const auto first = released.find("while held 1");
  const auto second = released.find("while held 2");
  const auto after = released.find("after");
  ASSERT_NE(first, std::string::npos) << released;
  EXPECT_LT(first, second);
  EXPECT_LT(second, after);
  EXPECT_NE(released.find("ERROR kavro_mcp::manager: while held 2"), std::string::npos)
      << "held lines keep their level, target and format: " << released;
}

TEST_F(LoggingTest, VerboseAppendsToTheDebugLog) {
  write_file(log_path(), "old line\n");
  testing::internal::CaptureStderr();
  init_logging(true, log_path());
  emit();
  const std::string err = testing::internal::GetCapturedStderr();
  // In verbose mode the notice naming the file is the whole of standard error, so even the
  // other::crate warning goes nowhere but the filter.
  EXPECT_EQ(err, "Kavro debug log: " + log_path().string() + "\n");
  const std::string log = read_file(log_path());
  EXPECT_TRUE(log.starts_with("old line\n")) << log;
  EXPECT_NE(log.find(" INFO kavro_mcp::manager: connected MCP server"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG kavro_llm::provider::openai: request body"), std::string::npos);
  EXPECT_EQ(log.find("MCP send"), std::string::npos) << log;
  EXPECT_EQ(log.find("other"), std::string::npos) << log;
  // Colours stay on the console; the file sink gets plain text.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colours in the file";
}

TEST_F(LoggingTest, VerboseCreatesMissingFolders) {
  testing::internal::CaptureStderr();
  init_logging(true, log_path());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_regular_file(log_path()));
}

TEST_F(LoggingTest, UnopenableLogFileFallsBackToStdout) {
  // Opening a directory as a file fails; the warning carries the system error text, and events
  // then go to standard output under the same verbose filter.
  std::filesystem::create_directories(log_path());  // a directory where the file should be
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  init_logging(true, log_path());
  emit();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Warning: could not open log file " + log_path().string() +
                     ": Is a directory (os error 21)\n");
  EXPECT_NE(out.find("connected MCP server"), std::string::npos) << out;
  EXPECT_EQ(out.find("MCP send"), std::string::npos) << out;
}

// The debug log may be a link (to a file kept elsewhere, or to one not made yet); only where
// its end is no regular file does the log go elsewhere.
TEST_F(LoggingTest, DebugLogLinkedToAFileIsWrittenThroughANodeIsNot) {
  const auto kept = root() / "kept/debug.log";
  struct Case {
    const char* what;
    bool existing;  // the link's target is a regular file already, or nothing yet
  };
  // Both cases write through the link: the existing target keeps its old line and gets appended
  // to, the missing one is created.
  for (const Case c : {Case{"to a file", true}, Case{"to no file yet", false}}) {
    std::filesystem::remove_all(root() / "kept");
    std::filesystem::remove_all(log_path().parent_path());
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::create_directories(log_path().parent_path());
    if (c.existing) write_file(kept, "old line\n");
    std::filesystem::create_symlink(kept, log_path());
    testing::internal::CaptureStderr();
    init_logging(true, log_path());
    emit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kavro debug log: " + log_path().string() + "\n")
        << c.what;
    // The link itself must survive; the log must not replace it with a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(log_path())) << c.what;
    const std::string log = read_file(kept);
    EXPECT_EQ(log.starts_with("old line\n"), c.existing) << c.what;
    EXPECT_NE(log.find("connected MCP server"), std::string::npos) << c.what;
  }

  std::filesystem::remove(log_path());
  // A FIFO is a node that is not a regular file, so it is refused up front and the log falls back
  // to standard output as with the directory.
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  init_logging(true, log_path());  // would wait here for a reader
  emit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: could not open log file " + log_path().string() + ": not a regular file\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("connected MCP server"), std::string::npos);
}

TEST_F(LoggingTest, FilterVariableOverridesEitherMode) {
  struct Case {
    const char* value;
    bool verbose;
    bool expect_client_debug;  // kavro_mcp::client DEBUG
    bool expect_other_warn;
  };
  // Worked case: "not a filter" is ignored, so with verbose off the default warn filter lets
  // "other warning" through, and with verbose on the verbose filter drops every other::crate line.
  const Case cases[] = {
      {"debug", false, true, true},
      {"debug", true, true, true},
      {"error", true, false, false},
      {"not a filter", false, false, true},  // ignored: default "warn"
      {"not a filter", true, false, false},  // ignored: verbose default
      {"", false, false, true},
  };
  for (const auto& c : cases) {
    set_env("SPDLOG_LEVEL", c.value);
    // Removing the folder keeps each case from reading the log file left by the previous one.
    std::filesystem::remove_all(home() / ".local");
    testing::internal::CaptureStderr();
    init_logging(c.verbose, log_path());
    emit();
    // Both sinks are joined, since verbose cases log to the file and default cases to standard
    // error.
    const std::string text = testing::internal::GetCapturedStderr() + read_file(log_path());
    EXPECT_EQ(text.find("MCP send") != std::string::npos, c.expect_client_debug) << c.value;
    EXPECT_EQ(text.find("other warning") != std::string::npos, c.expect_other_warn) << c.value;
  }
}

TEST_F(LoggingTest, ColoursUnlessNoColorIsNonEmpty) {
  const struct {
    const char* no_color;
    bool coloured;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    if (c.no_color) {
      set_env("NO_COLOR", c.no_color);
    } else {
      unset_env("NO_COLOR");
    }
    testing::internal::CaptureStderr();
    init_logging(false, log_path());
    // A WARN line passes the default filter, so it is written to standard error in every case and
    // only its escape codes vary.
    support::logger("kavro::agent")->warn("painted");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("painted"), std::string::npos);
    EXPECT_EQ(err.find('\x1b') != std::string::npos, c.coloured) << err;
  }
}

}  // namespace
}  // namespace kavro::cli
