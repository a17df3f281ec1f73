// `kavro --no-tui` end to end: the built program reading piped input, against a model service
// on 127.0.0.1, with its own HOME and session database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using nlohmann::json;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::HttpTestResponse;
using testsupport::read_file;
using testsupport::write_file;

class LineInterfaceTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    use_language("en-US");
    set_env("TZ", "UTC");
  }

  void use_language(std::string_view language) {
    use_custom_provider(server_, fmt::format("language = \"{}\"\n", language));
  }

  testing::KavroRun repl(std::string input) {
    return kavro({"--no-tui"}, testing::with_input(std::move(input)));
  }
};

TEST_F(LineInterfaceTest, TurnsTokenLinesAndTokensCommand) {
  server_.enqueue(text_answer({"Hi there"}, std::pair{100, 20}));
  server_.enqueue(text_answer({"Again"}));
  const auto run = repl("  hello  \n\n   \nagain\n/tokens\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out,
            "\n> Hi there\n[tokens] input 100 / output 20\n"
            "\n> \n> \n> Again\n"
            "\n> Session total: input 100 / output 20 / total 120\n"
            "Last turn: input 100 / output 20\n"
            "\n> ");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"].back()["content"], "hello");
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].messages.size(), 4u);
}

TEST_F(LineInterfaceTest, ApprovalIsAnsweredByTheNextInputLine) {
  server_.enqueue(tool_call("write", {{"path", "out.txt"}, {"content", "x"}}));
  server_.enqueue(text_answer({"Written."}));
  const auto run = repl("write the file\ny\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(read_file(work_ / "out.txt"), "x");
  EXPECT_TRUE(
      run.out.starts_with("\n> \n[tool:write] {\"content\":\"x\",\"path\":\"out.txt\"}\n"
                          "[tool:write]\n"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("Written.\n\n> ")) << run.out;
  EXPECT_NE(run.err.find("[approval] tool=write"), std::string::npos) << run.err;
  // The answer was taken by the question, not run as a prompt.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(LineInterfaceTest, LanguageAndSessionList) {
  use_language("zh-CN");
  server_.enqueue(text_answer({"ok"}, std::pair{1, 2}));
  const auto run = repl("hi\n/language en-US\n/session list\n");
  EXPECT_EQ(run.status, 0) << report(run);
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  char stamp[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sessions[0].updated_at));
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
  EXPECT_EQ(run.out, fmt::format("\n> ok\n[tokens] 输入 1 / 输出 2\n"
                                 "\n> UI language set to en-US\n"
                                 "\n> Saved sessions:\n  {}  updated={}  cwd={}\n"
                                 "\n> ",
                                 sessions[0].id, stamp, work_.string()));
}

TEST_F(LineInterfaceTest, FailedSlashCommandIsShownAndTheSessionGoesOn) {
  server_.enqueue(text_answer({"still here"}));
  const auto run = repl("/session resume nope\n/provider nowhere\nhello\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_TRUE(run.out.starts_with("\n> Error: session not found: nope\n\n> Error: LLM error: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n> still here\n\n> ")) << run.out;
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LineInterfaceTest, ExitQuitAndEndOfInput) {
  for (const char* line : {"/exit\nhello\n", "/QUIT now\nhello\n", "", "/copy\n/copy last"}) {
    const auto run = repl(line);
    EXPECT_EQ(run.status, 0) << line << "\n" << report(run);
    EXPECT_TRUE(run.out.ends_with("> ")) << line << "\n" << run.out;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(repl("/exit\n").out, "\n> ");
  EXPECT_EQ(repl("/copy\n/copy last").out, "\n> \n> \n> ");
}

TEST_F(LineInterfaceTest, LastLineWithoutLineEndStillRuns) {
  server_.enqueue(text_answer({"done"}));
  const auto run = repl("hello");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "\n> done\n\n> ");
}

TEST_F(LineInterfaceTest, InputThatIsNotUtf8EndsTheRun) {
  const auto run = repl("caf\xe9\nhello\n");
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "\n> ");
  EXPECT_EQ(run.err, "Error: stream did not contain valid UTF-8\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LineInterfaceTest, FailedTurnShowsItsEventsThenTheErrorAndGoesOn) {
  server_.enqueue(tool_call("read", {{"path", "missing.txt"}}));
  server_.enqueue(HttpTestResponse::text(500, "Internal Server Error", "boom\x1b[2J"));
  server_.enqueue(text_answer({"recovered"}));
  const auto run = repl("read it\nnext\n");
  EXPECT_EQ(run.status, 0) << report(run);
  const auto error_at = run.out.find("Error: LLM error: ");
  ASSERT_NE(error_at, std::string::npos) << run.out;
  EXPECT_LT(run.out.find("[tool:read]\n"), error_at) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n> recovered\n\n> ")) << run.out;
}

TEST_F(LineInterfaceTest, AfterTurnHookOutputFollowsTheAnswer) {
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"after_turn\"\ncommand = \"printf HOOK\"\n");
  server_.enqueue(text_answer({"All done"}));
  const auto run = repl("hi\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "\n> All done\nHOOK\n> ");
}

}  // namespace
}  // namespace kavro::cli
