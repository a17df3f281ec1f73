// `kavro` with no arguments on a real pseudo-terminal: the exact bytes that switch the terminal
// into the full-screen interface and back, and the terminal modes it leaves behind, after a
// normal quit and when it is told to stop; and the refusal to draw on what is not a terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/pty.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::expect_raw;
using testsupport::expect_same_modes;
using testsupport::kFullScreenHookRestore;
using testsupport::kFullScreenLeave;
using testsupport::kFullScreenSetUp;
using testsupport::modes_of;
using testsupport::read_until;

const std::string kShowCursor = "\x1b[?25h";
const std::string kTagline = "Kavro ai-coding agent";
const std::string kNotATerminal =
    "the full-screen interface needs a terminal, but standard {} is not one; give a prompt to "
    "run one turn in print mode, or use --no-tui for the line interface";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// kavro started on its own 100 x 30 pseudo-terminal, watched from the other side.
class Session {
 public:
  explicit Session(const std::filesystem::path& cwd, bool stdin_null = false)
      : pty_(testsupport::open_pty(100, 30)), before_(modes_of(pty_.slave.get())) {
    const auto work = cwd.string();
    pid_ = testsupport::spawn_on_pty(
        pty_, {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", work, KAVRO_BINARY},
        testsupport::current_environment(), stdin_null);
  }
  ~Session() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Reads until `text` has been written (true) or the deadline passed.
  bool wait_for(const std::string& text) {
    output_ += read_until(
        pty_.master.get(), [&](const std::string& more) { return contains(output_ + more, text); },
        20s);
    return contains(output_, text);
  }
  void type(std::string_view bytes) {
    EXPECT_EQ(::write(pty_.master.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(int signal) { ::kill(pid_, signal); }
  // Reads everything until kavro has ended; the wait status, or none when it did not end.
  std::optional<int> wait_end() {
    output_ += read_until(
        pty_.master.get(),
        [&](const std::string&) {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        20s);
    // What was written just before the end may still be on its way.
    output_ += read_until(
        pty_.master.get(), [](const std::string&) { return false; }, 100ms);
    return status_;
  }

  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] termios before() const { return before_; }
  [[nodiscard]] termios now() const { return modes_of(pty_.slave.get()); }

 private:
  testsupport::Pty pty_;
  termios before_{};
  pid_t pid_ = -1;
  std::string output_;
  std::optional<int> status_;
};

class FullScreenPtyTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    work_ = root() / "work";
    std::filesystem::create_directories(work_);
    testsupport::write_file(
        home() / ".config/kavro/config.toml",
        fmt::format(
            "[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\nlanguage = \"en-US\"\n"
            "[providers.custom]\nbase_url = \"{}/v1/\"\n",
            server_.base_url()));
    set_env("CUSTOM_API_KEY", "test-key");
  }

  testsupport::HttpTestServer server_;
  std::filesystem::path work_;
};

TEST_F(FullScreenPtyTest, QuitWritesTheTearDownAndRestoresTheModes) {
  Session kavro(work_);
  ASSERT_TRUE(kavro.wait_for(kTagline)) << kavro.output();
  // Nothing before the set-up, and the set-up in this order, before the first frame.
  EXPECT_TRUE(kavro.output().starts_with(kFullScreenSetUp))
      << ::testing::PrintToString(kavro.output());
  // The tagline in cyan, the 256-colour form of the named colour.
  EXPECT_TRUE(contains(kavro.output(), "\x1b[38;5;6m" + kTagline)) << kavro.output();
  expect_raw(kavro.now());

  kavro.type("\x03");
  ASSERT_TRUE(kavro.wait_for("Quit Kavro?")) << kavro.output();
  kavro.type("\x03");
  const auto status = kavro.wait_end();
  ASSERT_TRUE(status.has_value()) << "kavro did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The quit popup's frame hid the cursor, so it is shown again last; nothing follows.
  EXPECT_TRUE(kavro.output().ends_with(kFullScreenLeave + kShowCursor))
      << ::testing::PrintToString(kavro.output());
  EXPECT_EQ(kavro.output().find(kFullScreenLeave), kavro.output().rfind(kFullScreenLeave));
  expect_same_modes(kavro.now(), kavro.before());
}

TEST_F(FullScreenPtyTest, StopSignalsRestoreTheTerminalAndEndTheProcessBySignal) {
  // SIGTERM and SIGHUP ask it to stop; SIGABRT stands for a crash.
  for (const int signal : {SIGTERM, SIGHUP, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    Session kavro(work_);
    ASSERT_TRUE(kavro.wait_for(kTagline)) << kavro.output();
    kavro.send(signal);
    const auto status = kavro.wait_end();
    ASSERT_TRUE(status.has_value()) << "kavro did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), signal);
    EXPECT_TRUE(kavro.output().ends_with(kFullScreenHookRestore))
        << ::testing::PrintToString(kavro.output());
    expect_same_modes(kavro.now(), kavro.before());
  }
}

TEST_F(FullScreenPtyTest, WithoutATerminalItSaysSoAndDrawsNothing) {
  const auto piped = testing::run_kavro({}, testing::in_dir(work_));
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "Error: " + fmt::format(fmt::runtime(kNotATerminal), "output") + "\n");

  // Output on a terminal, input from elsewhere: refused too, and the terminal is left alone.
  Session kavro(work_, /*stdin_null=*/true);
  const auto status = kavro.wait_end();
  ASSERT_TRUE(status.has_value()) << "kavro did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(kavro.output(), "Error: " + fmt::format(fmt::runtime(kNotATerminal), "input") + "\r\n");
  expect_same_modes(kavro.now(), kavro.before());
}

}  // namespace
}  // namespace kavro::cli
