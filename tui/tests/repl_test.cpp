// The line interface's event writer, and the order in which a turn's lines and the approval
// question reach the terminal (both streams captured into one file to see their order).
#include "kavro/tui/repl.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro/texts/ui_text.hpp"
#include "scripted_provider.hpp"

namespace kavro::tui {
namespace {

using agent::AgentEvent;
using agent::testing::ScriptedAnswer;
using agent::testing::ScriptedProvider;

// A temporary file standing in for the terminal.
class Capture {
 public:
  // std::tmpfile gives an unnamed file open for both reading and writing, and the file is removed
  // once the destructor closes it.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  // Copying is deleted so the one FILE* is closed by exactly one destructor.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }
  // Flushes pending writes and rewinds, so everything written so far is read back in 4096-byte
  // chunks until fread returns 0. It then seeks back to the end so that later writes append
  // instead of landing at the read position.
  [[nodiscard]] std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

// An output stream writing into a C stream, so two writers share one order.
class FileStreamBuf final : public std::streambuf {
 public:
  // No put area is set, so every character an ostream writes reaches the shared C stream at once,
  // through overflow or xsputn. Output through this buffer and direct writes to the same FILE*
  // therefore keep the order of their calls. The FILE* is not owned here.
  explicit FileStreamBuf(std::FILE* file) : file_(file) {}

 protected:
  // Single characters arrive here because there is no put area. An eof argument writes nothing.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) std::fputc(c, file_);
    return c;
  }
  // Reports the count fwrite actually wrote, so a short write shows up in the ostream as fewer
  // characters sent.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
  }

 private:
  std::FILE* file_;
};

// The locale is en-US during each test so the expected strings are English. TearDown sets it back
// to "en".
class ReplTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    texts::set_locale("en-US");
  }
  void TearDown() override {
    texts::set_locale("en");
    TempEnvTest::TearDown();
  }

  // totals_ and last_usage_ persist across calls within one test, so successive TurnDone events
  // add up. escape_answer defaults to true, which is the terminal case.
  std::string written(const AgentEvent& event, bool escape_answer = true) {
    Capture capture;
    EXPECT_TRUE(
        write_agent_event(capture.file(), event, totals_, last_usage_, escape_answer).has_value());
    return capture.text();
  }

  TokenTotals totals_;
  std::optional<llm::TokenUsage> last_usage_;
};

TEST_F(ReplTest, EventLines) {
  EXPECT_EQ(written({AgentEvent::TextDelta{"ansi \x1b[1m\ttext\n\xc2\x9b"}}),
            "ansi \\u001b[1m\ttext\n\\u009b");
  EXPECT_EQ(written({AgentEvent::ToolCall{{{"path", "a\x07"}}, "write"}}),
            "\n[tool:write] {\"path\":\"a\\u0007\"}\n");
  EXPECT_EQ(written({AgentEvent::ToolResult{"sh\x1b", "line 1\n\tline 2\x1b[2J\xc2\x9b", true}}),
            "[tool:sh\\u001b]\nline 1\n\tline 2\\u001b[2J\\u009b\n");
  EXPECT_EQ(written({AgentEvent::Error{"bad\rthing"}}), "Error: bad\\u000dthing\n");

  // Not at a terminal only the answer goes out byte for byte; the other lines stay escaped.
  EXPECT_EQ(written({AgentEvent::TextDelta{"ansi \x1b[1m\r\x07\xc2\x9b"}}, false),
            "ansi \x1b[1m\r\x07\xc2\x9b");
  // With escaping off, a tool result is still escaped.
  EXPECT_EQ(written({AgentEvent::ToolResult{"sh", "a\x1b[2J", false}}, false),
            "[tool:sh]\na\\u001b[2J\n");
  EXPECT_EQ(written({AgentEvent::Error{"bad\rthing"}}, false), "Error: bad\\u000dthing\n");
  // None of these events changes the counters.
  EXPECT_EQ(totals_, TokenTotals{});
  EXPECT_FALSE(last_usage_.has_value());
}

// A turn without usage prints only the line feed.
TEST_F(ReplTest, TurnDoneKeepsSaturatingTotals) {
  EXPECT_EQ(written({AgentEvent::TurnDone{std::nullopt}}), "\n");
  EXPECT_EQ(totals_, TokenTotals{});

  EXPECT_EQ(written({AgentEvent::TurnDone{llm::TokenUsage{100, 20}}}),
            "\n[tokens] input 100 / output 20\n");
  // 100 plus the maximum saturates at the maximum instead of wrapping to 99. Output adds up as 20
  // + 5 = 25.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(written({AgentEvent::TurnDone{llm::TokenUsage{kMax, 5}}}),
            "\n[tokens] input 4294967295 / output 5\n");
  EXPECT_EQ(totals_, (TokenTotals{kMax, 25}));
  ASSERT_TRUE(last_usage_.has_value());
  EXPECT_EQ(last_usage_->input_tokens, kMax);

  // A turn without usage leaves the last usage alone.
  EXPECT_EQ(written({AgentEvent::TurnDone{std::nullopt}}), "\n");
  // Still the 5 from the kMax turn.
  EXPECT_EQ(last_usage_->output_tokens, 5u);
}

// The first scripted answer holds text and a write call. After the tool result comes back, the
// second answer says "Done.". The input lines give the prompt and then "y" to the approval
// question, and end of input ends the loop.
TEST_F(ReplTest, ApprovalQuestionComesBeforeAnythingOfItsTurn) {
  const auto workspace = root() / "ws";
  std::filesystem::create_directories(workspace);
  auto loaded = std::make_shared<config::LoadedConfig>();
  loaded->config = config::Config::make_default();
  loaded->config.defaults.language = "en-US";
  loaded->cwd = workspace;
  auto store = session::SessionStore::open(root() / "sessions.db");
  ASSERT_TRUE(store.has_value());
  auto provider = std::make_shared<ScriptedProvider>();
  provider->enqueue(ScriptedAnswer{}
                        .text("Let me write.")
                        .call(0, "c1", "write", R"({"path":"out.txt","content":"x"})")
                        .done());
  provider->enqueue(ScriptedAnswer{}.text("Done.").done());

  Capture terminal;
  // The error stream and the output FILE share one file, so their relative order can be checked.
  FileStreamBuf err_buf(terminal.file());
  std::ostream err(&err_buf);
  std::istringstream in("write it\ny\n");
  const auto model = std::make_shared<agent::ModelCell>("m");
  auto ran = run_repl(
      ModeInputs{
          .config = loaded,
          .model = model,
          .store = *store,
          .session = session::Session::create(workspace),
          .make_agent =
              [&](std::shared_ptr<tools::Approver> asking) {
                // The approver that run_repl passes in goes into the tool context, so the write
                // tool asks through it.
                return agent::Agent::create(loaded, model, provider, "scripted",
                                            tools::ToolContext{workspace, loaded, asking}, nullptr);
              },
      },
      in, terminal.file(), err);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  // The question is all that appears while the turn runs; its text and tool lines follow it.
  EXPECT_EQ(terminal.text(),
            "\n> \n[approval] tool=write args={\"content\":\"x\",\"path\":\"out.txt\"}\n"
            "Approve? [y/N]: Let me write.\n[tool:write] {\"content\":\"x\",\"path\":\"out.txt\"}\n"
            "[tool:write]\nWrote 1 bytes to out.txt\nDone.\n\n> ");
  EXPECT_EQ(testsupport::read_file(workspace / "out.txt"), "x");
}

}  // namespace
}  // namespace kavro::tui
