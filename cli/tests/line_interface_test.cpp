// `kavro --no-tui` end to end: the built program reading piped input (or a pseudo-terminal),
// against a model service on 127.0.0.1, with its own HOME and session database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "kavro/testsupport/pty.hpp"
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

// One round that says `text` and then calls the tool `name`.
HttpTestResponse text_then_call(const std::string& text, const std::string& name,
                                const json& arguments) {
  const json call = {{"index", 0},
                     {"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return HttpTestResponse::sse({testing::openai_chunk({{"content", text}}),
                                testing::openai_chunk({{"tool_calls", json::array({call})}}),
                                testing::openai_chunk(json::object(), "tool_calls"),
                                "data: [DONE]\n\n"});
}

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

TEST_F(LineInterfaceTest, FailedSlashCommandEndsTheRun) {
  struct Case {
    const char* command;
    const char* error;  // the entry point's report on standard error
  };
  const Case cases[] = {
      {"/session resume nope", "Error: session not found: nope\n"},
      {"/provider nope",
       "Error: LLM error: provider nope is not configured\n\n"
       "Caused by:\n    provider nope is not configured\n"},
  };
  for (const auto& c : cases) {
    server_.enqueue(text_answer({"earlier"}));
    const auto run = repl(fmt::format("hi\n{}\nnever run\n", c.command));
    EXPECT_EQ(run.status, 1) << c.command << "\n" << report(run);
    // Nothing is written after the failed command: the line after it is never read.
    EXPECT_EQ(run.out, "\n> earlier\n\n> ") << c.command;
    EXPECT_EQ(run.err, c.error) << c.command;
  }
  // Each run's "hi" reached the model, nothing after the command did.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

// The model service answers the summary request with HTTP 500. "/compact" then compacts nothing
// and says so: the run ends with the model's error, every message kept. Inside a turn the
// compaction drops the older messages instead, and the turn still answers.
TEST_F(LineInterfaceTest, CompactionWhoseSummaryFails) {
  const auto config = home() / ".config/kavro/config.toml";
  const std::string providers = read_file(config);
  const auto compaction = [&](std::string_view agent) {
    write_file(config, providers + "[agent]\ncompaction_keep_messages = 2\n" + std::string(agent));
  };
  const auto summary_failed = [] {
    return HttpTestResponse::text(500, "Internal Server Error", "summariser down");
  };
  const auto is_summary_request = [](const testsupport::RecordedRequest& request) {
    return json::parse(request.body)["messages"][0]["content"].get<std::string>().starts_with(
        "You compress conversation history");
  };

  compaction("");
  server_.enqueue(text_answer({"one"}));
  server_.enqueue(text_answer({"two"}));
  server_.enqueue(summary_failed());
  auto run = repl("first\nsecond\n/compact\nnever run\n");
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "\n> one\n\n> two\n\n> ");
  // After the provider's own log line, the entry point's report of the model's error.
  EXPECT_TRUE(
      run.err.ends_with("Error: LLM error: API error (500): summariser down\n\n"
                        "Caused by:\n    API error (500): summariser down\n"))
      << run.err;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(is_summary_request(requests[2]));
  auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].messages.size(), 4u);

  // A window so small that the second turn compacts before its model round.
  std::filesystem::remove_all(home() / ".local/share/kavro");
  compaction("context_window_tokens = 1\n");
  server_.enqueue(text_answer({"one"}));
  server_.enqueue(summary_failed());
  server_.enqueue(text_answer({"still here"}));
  run = repl("first\nsecond\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "\n> one\n\n> still here\n\n> ");
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(is_summary_request(requests[4]));
  EXPECT_FALSE(is_summary_request(requests[5]));
  sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& m : sessions[0].messages) texts.push_back(m.content.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "second", "still here"}));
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

TEST_F(LineInterfaceTest, FailedTurnWritesItsErrorLineFirstThenItsEvents) {
  write_file(work_ / "notes.txt", "a note\n");
  const std::string first_round =
      "Reading.\n[tool:read] {\"path\":\"notes.txt\"}\n[tool:read]\n     1|a note\n\n";

  // The model request of the second round fails; its error body would drive the terminal.
  server_.enqueue(text_then_call("Reading.", "read", {{"path", "notes.txt"}}));
  server_.enqueue(HttpTestResponse::text(500, "Internal Server Error", "boom\x1b[2J\x07"));
  server_.enqueue(text_answer({"recovered"}));
  auto run = repl("read it\nnext\n");
  EXPECT_EQ(run.status, 0) << report(run);
  ASSERT_TRUE(run.out.starts_with("\n> Error: LLM error: ")) << run.out;
  const auto error_end = run.out.find('\n', 3);
  EXPECT_EQ(run.out.substr(error_end + 1), first_round + "\n> recovered\n\n> ");
  EXPECT_NE(run.out.substr(0, error_end).find("boom\\u001b[2J\\u0007"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;

  // A failing after_turn hook: the whole answer and its token line were reported before it.
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"after_turn\"\ncommand = \"exit 3\"\n");
  server_.enqueue(text_then_call("Reading.", "read", {{"path", "notes.txt"}}));
  server_.enqueue(text_answer({"Done."}, std::pair{10, 2}));
  run = repl("read it\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out,
            "\n> Error: configuration error: plugin hook failed: `exit 3` (exit Some(3))\n" +
                first_round + "Done.\n[tokens] input 10 / output 2\n\n> ");
}

TEST_F(LineInterfaceTest, HooksWriteBeforeAnythingOfTheirTurn) {
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"before_turn\"\ncommand = \"printf BEFORE\"\n"
             "[[hooks]]\nevent = \"after_turn\"\ncommand = \"printf AFTER\"\n");
  server_.enqueue(text_answer({"All", " done"}));
  const auto run = repl("hi\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "\n> BEFOREAFTERAll done\n\n> ");
}

// Watches kavro's two streams while a turn waits for its approval: when the question is on
// standard error, standard output holds only the prompt, although the turn has already sent
// text and the tool call.
TEST_F(LineInterfaceTest, TurnWritesNothingOnStdoutBeforeItEnds) {
  server_.enqueue(
      text_then_call("Let me write.", "write", {{"path", "out.txt"}, {"content", "x"}}));
  server_.enqueue(text_answer({"Written."}));
  support::SpawnOptions spawn;
  spawn.program = KAVRO_BINARY;
  spawn.args = {"--no-tui"};
  spawn.cwd = work_;
  spawn.stdin_mode = support::Stdio::kPipe;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.stderr_mode = support::Stdio::kPipe;
  spawn.kill_on_drop = true;
  auto child = support::ChildProcess::spawn(spawn);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(support::write_all(child->stdin_fd(), "write it\n", {}, deadline).has_value());

  const std::string question = testsupport::read_until(
      child->stderr_fd(), [](const std::string& err) { return err.ends_with("Approve? [y/N]: "); });
  ASSERT_TRUE(question.ends_with("Approve? [y/N]: ")) << question;
  // The prompt was flushed before the line was read, so it is in the pipe by now; anything the
  // turn wrote before its question would be too.
  std::string out = testsupport::read_until(child->stdout_fd(),
                                            [](const std::string& o) { return o.size() >= 3; });
  EXPECT_EQ(out, "\n> ");
  pollfd readable{child->stdout_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0);

  ASSERT_TRUE(support::write_all(child->stdin_fd(), "y\n", {}, deadline).has_value());
  child->close_stdin();
  auto rest = child->collect_output({}, deadline);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(rest->status.code(), 0);
  out += rest->out;
  EXPECT_EQ(out,
            "\n> Let me write.\n[tool:write] {\"content\":\"x\",\"path\":\"out.txt\"}\n"
            "[tool:write]\nWrote 1 bytes to out.txt\nWritten.\n\n> ");
  EXPECT_EQ(testsupport::read_file(work_ / "out.txt"), "x");
}

// At a terminal the answer is shown with its control characters escaped, as every other text
// from outside is.
TEST_F(LineInterfaceTest, AnswerAtATerminalCannotDriveIt) {
  server_.enqueue(text_answer({"\x1b]52;c;aGk=\x07", "\x1b[2Jline\ttab\nnext\r\xc2\x9b"}));
  const auto pty = testsupport::open_pty(80, 24);
  // The typed line is not echoed, so the terminal shows only what kavro writes.
  termios modes = testsupport::modes_of(pty.slave.get());
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &modes), 0);
  const pid_t pid = testsupport::spawn_on_pty(
      pty, {KAVRO_BINARY, "--cwd", work_.string(), "--no-tui"}, testsupport::current_environment());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::write(pty.master.get(), "hi\n", 3), 3);
  // The terminal turns each line feed into a carriage return and a line feed.
  const std::string expected =
      "\r\n> \\u001b]52;c;aGk=\\u0007\\u001b[2Jline\ttab\r\nnext\\u000d\\u009b\r\n\r\n> ";
  const std::string shown = testsupport::read_until(
      pty.master.get(), [&](const std::string& out) { return out.size() >= expected.size(); });
  // End of input (Ctrl+D at the start of a line) ends the interface.
  ASSERT_EQ(::write(pty.master.get(), "\x04", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown, expected);
}

// Into a pipe the answer reaches whatever reads it byte for byte; tool lines stay escaped.
TEST_F(LineInterfaceTest, AnswerIntoAPipeIsByteForByte) {
  write_file(work_ / "esc.txt", "a\x1b[2Jb\n");
  server_.enqueue(text_then_call("\x1b[1mReading\r", "read", {{"path", "esc.txt"}}));
  server_.enqueue(text_answer({"done\x07", "\x1b]52;c;aGk=\x07\xc2\x9b"}));
  const auto run = repl("hi\n");
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out,
            "\n> \x1b[1mReading\r\n[tool:read] {\"path\":\"esc.txt\"}\n"
            "[tool:read]\n     1|a\\u001b[2Jb\n\n"
            "done\x07\x1b]52;c;aGk=\x07\xc2\x9b\n\n> ");
}

}  // namespace
}  // namespace kavro::cli
