// Print mode and the run's wiring end to end: the built program against a model service on
// 127.0.0.1 (OpenAI style through the built-in `custom` provider, and Anthropic style), with
// its own HOME and session database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "kavro/support/utf8.hpp"
#include "kavro/testsupport/process_end.hpp"
#include "kavro/testsupport/pty.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using nlohmann::json;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testing::tool_call_text;
using testsupport::HttpTestResponse;
using testsupport::process_ends;
using testsupport::read_file;
using testsupport::write_file;

using PrintModeTest = testing::KavroTest;

// Three streamed pieces are joined into one answer, and a single line feed is added after it.
// Standard error stays empty because nothing failed and no tool ran.
TEST_F(PrintModeTest, PlainAnswerGoesToStdoutWithOneFinalNewline) {
  server_.enqueue(text_answer({"Hel", "lo", " there"}));
  const auto run = kavro({"-p", "say hello"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Hello there\n");
  EXPECT_EQ(run.err, "");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // One request reaches the OpenAI-style chat path, with the key sent as a bearer token.
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"].back()["content"], "say hello");

  // Only two messages are stored: the prompt and the answer. The system message sent to the model
  // is not among them, which is why a resumed request later counts one more message than the store
  // holds.
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].messages.size(), 2u);
  EXPECT_EQ(sessions[0].cwd, work_);
}

// A bare positional prompt selects print mode just as -p does. The second run shows that --no-tui
// with an empty prompt also answers rather than opening the interface.
TEST_F(PrintModeTest, PromptAloneOrWithNoTuiIsPrintMode) {
  server_.enqueue(text_answer({"one"}));
  server_.enqueue(text_answer({"two"}));
  EXPECT_EQ(kavro({"hi"}).out, "one\n");
  EXPECT_EQ(kavro({"--no-tui", ""}).out, "two\n");  // an empty prompt still runs a turn
  // The second request belongs to the --no-tui run, and its last message carries the empty prompt
  // unchanged.
  EXPECT_EQ(json::parse(server_.requests().at(1).body)["messages"].back()["content"], "");
}

// --yes lets the write run without a question. The turn therefore takes two model rounds: one that
// asks for the tool and one that answers after seeing its result.
TEST_F(PrintModeTest, TwoRoundToolTurnWritesTheFileWithYes) {
  server_.enqueue(tool_call("write", {{"path", "out.txt"}, {"content", "line 1\nline 2"}}));
  server_.enqueue(text_answer({"Done."}));
  const auto run = kavro({"--yes", "-p", "write the file"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Done.\n");
  // Standard error shows the call's arguments first, then a second tool line holding the result,
  // which is left open here.
  EXPECT_TRUE(run.err.starts_with(
      "\n[tool:write] {\"content\":\"line 1\\nline 2\",\"path\":\"out.txt\"}\n[tool:write] "))
      << run.err;
  EXPECT_EQ(run.err.find("Approve?"), std::string::npos);
  EXPECT_EQ(read_file(work_ / "out.txt"), "line 1\nline 2");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(stored_sessions().at(0).messages.size(), 4u);  // user, call, result, answer
}

// With no input to read, the approval question is taken as a refusal. The refusal goes back to the
// model as the tool's result, so the turn still ends with status 0 and the model's answer.
TEST_F(PrintModeTest, WithoutYesTheApprovalPromptDeniesOnNoInput) {
  server_.enqueue(tool_call("write", {{"path", "out.txt"}, {"content", "x"}}));
  server_.enqueue(text_answer({"ok"}));
  const auto run = kavro({"-p", "write the file"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "ok\n");
  // The call line is printed before the question about it, never inside it.
  EXPECT_EQ(run.err,
            "\n[tool:write] {\"content\":\"x\",\"path\":\"out.txt\"}\n"
            "\n[approval] tool=write args={\"content\":\"x\",\"path\":\"out.txt\"}\n"
            "Approve? [y/N]: [tool:write] tool execution denied by user\n");
  EXPECT_FALSE(std::filesystem::exists(work_ / "out.txt"));
}

// A "y" on standard input approves the same call, so the file is written with the requested
// content.
TEST_F(PrintModeTest, ApprovalYesRunsTheTool) {
  server_.enqueue(tool_call("write", {{"path", "out.txt"}, {"content", "x"}}));
  server_.enqueue(text_answer({"ok"}));
  const auto run = kavro({"-p", "write the file"}, testing::with_input("y\n"));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(read_file(work_ / "out.txt"), "x");
}

// The 500 answer fails the turn before any text streams, so standard output gets neither an answer
// nor the final line feed.
TEST_F(PrintModeTest, HttpErrorFailsTheTurnWithoutFinalNewline) {
  server_.enqueue(
      HttpTestResponse::text(500, "Internal Server Error", R"({"error":{"message":"boom"}})"));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "");
  // Before the report: the provider's ERROR log line, on standard error by default.
  const auto report_at = run.err.find("Error: agent turn failed\n\nCaused by:\n    0: LLM error: ");
  ASSERT_NE(report_at, std::string::npos) << run.err;
  // "500" is searched only from the report onward, so a match inside the earlier log line does not
  // count.
  EXPECT_NE(run.err.find("500", report_at), std::string::npos) << run.err;
  // The user message was saved before the request.
  EXPECT_EQ(stored_sessions().at(0).messages.size(), 1u);
}

// A hook that exits with 3 fails the turn after the answer has streamed. The answer stays on
// standard output, but the final line feed, written only after the hooks succeed, is missing.
TEST_F(PrintModeTest, FailingAfterTurnHookKeepsTheAnswerButNotTheFinalNewline) {
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"after_turn\"\ncommand = \"exit 3\"\n");
  server_.enqueue(text_answer({"All", " done"}));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "All done");
  EXPECT_TRUE(run.err.starts_with("Error: agent turn failed\n\nCaused by:\n")) << run.err;
  EXPECT_NE(run.err.find("plugin hook failed: `exit 3`"), std::string::npos) << run.err;
}

// The hook's output shares standard output and lands between the answer and the final line feed.
// This shows the line feed is written after the after_turn hooks run.
TEST_F(PrintModeTest, AnswerComesBeforeWhatAnAfterTurnHookPrints) {
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"after_turn\"\ncommand = \"printf HOOK\"\n");
  server_.enqueue(text_answer({"All", " done"}));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "All doneHOOK\n");
}

TEST_F(PrintModeTest, ToolTextCannotDriveTheTerminal) {
  server_.enqueue(tool_call("shell", {{"command", "printf '\\033[2Jgone\\ttab\\nnext\\rmore'"}}));
  server_.enqueue(text_answer({"\x1b[1mbold"}));
  const auto run = kavro({"--yes", "-p", "clear it"});
  EXPECT_EQ(run.status, 0) << report(run);
  // The answer on standard output stays byte for byte; tool lines keep line feeds and tabs.
  EXPECT_EQ(run.out, "\x1b[1mbold\n");
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\\u001b[2Jgone\ttab\nnext\\u000dmore"), std::string::npos) << run.err;
}

// A service's error body is outside text: its control characters are escaped in the log lines
// on standard error and in the debug log, as in the error report.
TEST_F(PrintModeTest, LogLinesCannotDriveTheTerminal) {
  // The body holds ESC, BEL, the two-byte UTF-8 form of the C1 control U+009B and DEL. The escaped
  // string below is the form each of them must take.
  const std::string body = "boom\x1b[2J\x07\xc2\x9b\x7f";
  const std::string escaped = "boom\\u001b[2J\\u0007\\u009b\\u007f";
  const auto log = home() / ".local/share/kavro/logs/debug.log";
  // The first run logs to standard error; the verbose run sends its events to the debug log. That
  // is why the ERROR line on standard error is checked only when not verbose.
  for (const bool verbose : {false, true}) {
    server_.enqueue(HttpTestResponse::text(500, "Internal Server Error", body));
    std::vector<std::string> args = {"-p", "hi"};
    if (verbose) args.insert(args.begin(), "--verbose");
    const auto run = kavro(args, testing::with_env({{"NO_COLOR", "1"}}));
    EXPECT_EQ(run.status, 1) << report(run);
    EXPECT_EQ(run.err.find_first_of("\x1b\x07\x7f"), std::string::npos) << run.err;
    // The C1 control is two bytes in UTF-8, so it is looked for as a pair rather than through
    // find_first_of.
    EXPECT_EQ(run.err.find("\xc2\x9b"), std::string::npos) << run.err;
    if (!verbose) {
      EXPECT_NE(run.err.find(" ERROR kavro_llm::provider::openai: openai api error status=500 "
                             "body=" +
                             escaped + "\n"),
                std::string::npos)
          << run.err;
    }
  }
  // The log file is read once after both runs, and the verbose run is what wrote the escaped body
  // into it.
  const std::string written = read_file(log);
  EXPECT_NE(written.find("body=" + escaped + "\n"), std::string::npos) << written;
  EXPECT_EQ(written.find_first_of("\x1b\x07\x7f"), std::string::npos) << written;
  EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos) << written;
}

// Print mode at a terminal: the answer is shown with its control characters escaped, as every
// other text from outside is; into a pipe it stays byte for byte (ToolTextCannotDriveTheTerminal).
TEST_F(PrintModeTest, AnswerAtATerminalIsEscaped) {
  // The answer holds an OSC 52 sequence ending in BEL and a bold SGR sequence, both of which a
  // real terminal would act on.
  server_.enqueue(text_answer({"\x1b]52;c;aGk=\x07", "\x1b[1mbold\ttab\nnext"}));
  const auto pty = testsupport::open_pty(80, 24);
  const pid_t pid =
      testsupport::spawn_on_pty(pty, {KAVRO_BINARY, "--cwd", work_.string(), "--yes", "-p", "hi"},
                                testsupport::current_environment(), /*stdin_null=*/true);
  ASSERT_GT(pid, 0);
  // The terminal turns each line feed into a carriage return and a line feed.
  const std::string expected = "\\u001b]52;c;aGk=\\u0007\\u001b[1mbold\ttab\r\nnext\r\n";
  // Reading stops at the answer's last line. Comparing everything read up to there with the
  // expected text shows nothing else reached the terminal before it.
  const std::string shown = testsupport::read_until(
      pty.master.get(), [&](const std::string& out) { return out.ends_with("next\r\n"); });
  int status = 0;
  // The child is reaped here so that its exit status can be checked, and it must have exited with
  // 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown, expected);
}

TEST_F(PrintModeTest, LogFilterDestinationAndColours) {
  // Each call queues a fresh 500 answer and appends "-p hi", so every run below fails the same way
  // and logs one ERROR line.
  const auto failing_run = [&](std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> args) {
    server_.enqueue(HttpTestResponse::text(500, "Internal Server Error", "{}"));
    args.insert(args.end(), {"-p", "hi"});
    return kavro(std::move(args), testing::with_env(std::move(env)));
  };
  // The ERROR level is followed at once by a colour reset sequence, which appears only when colour
  // is on.
  const std::string error_line = "ERROR\x1b[m kavro_llm::provider::openai: ";

  auto run = failing_run({}, {});  // default filter "warn", coloured, on standard error
  EXPECT_NE(run.err.find(error_line), std::string::npos) << run.err;
  run = failing_run({{"NO_COLOR", "1"}}, {});
  EXPECT_NE(run.err.find(" ERROR kavro_llm::provider::openai: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  // With logging turned off, standard error begins directly with the error report, with no log
  // line before it.
  run = failing_run({{"SPDLOG_LEVEL", "off"}}, {});
  EXPECT_TRUE(run.err.starts_with("Error: agent turn failed\n")) << run.err;

  // --verbose: the notice, then events in the file only; the variable still overrides.
  const auto log = home() / ".local/share/kavro/logs/debug.log";
  // With --verbose, the ERROR line is absent from standard error. Only the notice naming the log
  // file comes before the report.
  run = failing_run({}, {"--verbose"});
  EXPECT_TRUE(
      run.err.starts_with("Kavro debug log: " + log.string() + "\nError: agent turn failed"))
      << run.err;
  const std::string verbose_log = read_file(log);
  EXPECT_NE(verbose_log.find(" ERROR kavro_llm::provider::openai: "), std::string::npos);
  EXPECT_NE(verbose_log.find("DEBUG kavro_llm"), std::string::npos) << verbose_log;
  run = failing_run({{"SPDLOG_LEVEL", "error"}}, {"--verbose"});
  // The log is appended to, not rewritten, so the part after the first verbose run's size is this
  // run's output alone.
  const std::string filtered = read_file(log).substr(verbose_log.size());
  EXPECT_NE(filtered.find(" ERROR kavro_llm"), std::string::npos) << filtered;
  EXPECT_EQ(filtered.find("DEBUG"), std::string::npos) << filtered;
}

#ifdef KAVRO_FAKE_MCP_SERVER
TEST_F(PrintModeTest, McpToolsJoinTheRunAndBrokenServersAreSkipped) {
  const auto pidfile = root() / "server.pid";
  // The first server's command does not exist, so connecting to it fails. The run must go on with
  // the second server only.
  write_file(home() / ".config/kavro/mcp-servers.toml",
             fmt::format("[[servers]]\nname = \"broken\"\ncommand = \"/nonexistent/server\"\n\n"
                         "[[servers]]\nname = \"fake\"\ncommand = \"{}\"\n"
                         "args = [\"--pidfile={}\"]\n",
                         KAVRO_FAKE_MCP_SERVER, pidfile.string()));
  // The tool's name is "mcp_", the server's name, "_" and the server's own tool name.
  server_.enqueue(tool_call("mcp_fake_echo", {{"text", "from mcp"}}));
  server_.enqueue(text_answer({"done"}));
  // No --yes: an MCP tool runs without asking.
  const auto run = kavro({"--verbose", "-p", "use the tool"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "done\n");
  EXPECT_NE(run.err.find("[tool:mcp_fake_echo] from mcp\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Approve?"), std::string::npos) << run.err;

  // The MCP tools come after the nine built-in tools and before "task".
  std::vector<std::string> names;
  // The order is read from the first request, the only one the tools list is taken from here.
  const json request = json::parse(server_.requests().at(0).body);
  for (const auto& tool : request["tools"]) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  // More than ten names are needed: the nine built-in tools, at least one MCP tool and "task".
  ASSERT_GT(names.size(), 10u);
  EXPECT_EQ(names[8], "definition");
  EXPECT_TRUE(names[9].starts_with("mcp_fake_")) << names[9];
  EXPECT_EQ(names.back(), "task");

  const std::string log = read_file(home() / ".local/share/kavro/logs/debug.log");
  EXPECT_NE(log.find("failed to connect MCP server"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO kavro::agent: MCP connected"), std::string::npos) << log;

  // The server was killed and reaped before kavro ended: nothing is left behind.
  const std::string pid = std::string(support::trim(read_file(pidfile)));
  ASSERT_FALSE(pid.empty());
  // A pid missing from /proc means the process is gone and reaped, not merely a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "MCP server " << pid << " left behind";
}

TEST_F(PrintModeTest, McpServersEndWithKavroHoweverItIsKilled) {
  // kavro would keep a signal ignored that it inherited as ignored.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  // Each signal gets its own pid files, so a process left over from an earlier round cannot be
  // mistaken for this round's.
  for (const int sig : {SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    const auto pidfile = root() / fmt::format("server-{}.pid", sig);
    const auto childfile = root() / fmt::format("grandchild-{}.pid", sig);
    // The server ignores the end of its input: only a kill ends it.
    write_file(home() / ".config/kavro/mcp-servers.toml",
               fmt::format("[[servers]]\nname = \"fake\"\ncommand = \"{}\"\n"
                           "args = [\"--pidfile={}\", \"--spawn-child={}\", \"--linger\"]\n",
                           KAVRO_FAKE_MCP_SERVER, pidfile.string(), childfile.string()));
    // kavro then waits at the approval question, with its server connected.
    server_.enqueue(tool_call("write", {{"path", "x.txt"}, {"content", "x"}}));
    // Standard input is a pipe that stays open, so the approval question waits instead of reading
    // end of input. kill_on_drop stops kavro if an assertion returns early.
    support::SpawnOptions options;
    options.program = KAVRO_BINARY;
    options.args = {"-p", "write it"};
    options.cwd = work_;
    options.stdin_mode = support::Stdio::kPipe;
    options.stdout_mode = support::Stdio::kNull;
    options.stderr_mode = support::Stdio::kPipe;
    options.kill_on_drop = true;
    auto kavro = support::ChildProcess::spawn(options);
    ASSERT_TRUE(kavro) << kavro.error().message();
    // One 30-second deadline bounds both the wait for the question and the wait for kavro to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string err;
    std::array<char, 4096> buf;
    while (err.find("Approve? [y/N]: ") == std::string::npos) {
      auto n = support::read_some(kavro->stderr_fd(), buf, {}, deadline);
      // A read that times out or hits end of file before the question appears fails the round.
      ASSERT_TRUE(n && *n > 0) << err;
      err.append(buf.data(), *n);
    }
    const pid_t server = std::stoi(read_file(pidfile));
    const pid_t grandchild = std::stoi(read_file(childfile));

    ASSERT_EQ(::kill(kavro->pid(), sig), 0);
    auto status = kavro->wait_until({}, deadline);
    ASSERT_TRUE(status) << status.error().message();
    // kavro must end by the same signal it was sent, not exit with a status.
    EXPECT_EQ(status->signal(), sig);
    // The server must end even after SIGKILL, when kavro itself runs no code.
    EXPECT_TRUE(process_ends(server)) << "MCP server left behind";
    if (sig == SIGKILL) {
      // Nothing in kavro runs on SIGKILL: what the server started itself is out of reach.
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(process_ends(grandchild)) << "the server's own child left behind";
    }
  }
}
#endif

TEST_F(PrintModeTest, MissingApiKeyFailsBeforeAnythingIsSent) {
  unset_env("CUSTOM_API_KEY");
  // The three argument sets are print mode, --no-tui without a prompt, and no arguments at all.
  // All must stop with the same missing-key report.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "hi"}, std::vector<std::string>{"--no-tui"},
        std::vector<std::string>{}}) {
    const auto run = kavro(args);
    EXPECT_EQ(run.status, 1) << report(run);
    EXPECT_EQ(run.err,
              "Error: create LLM provider\n\nCaused by:\n    missing API key: set CUSTOM_API_KEY "
              "environment variable or configure api_key\n");
  }
  EXPECT_TRUE(server_.requests().empty());
  // No session database is created, so the provider is checked before the store is opened.
  EXPECT_FALSE(std::filesystem::exists(home() / ".local/share/kavro/sessions.db"));
}

// --print with no prompt is refused before any request is sent.
TEST_F(PrintModeTest, PrintWithoutPromptIsAnError) {
  const auto run = kavro({"--print"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: print mode requires a prompt argument\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PrintModeTest, ContinueAndResumeUseTheStoredSession) {
  // Four answers are queued for the four runs, in order.
  server_.enqueue(text_answer({"first"}));
  server_.enqueue(text_answer({"second"}));
  server_.enqueue(text_answer({"third"}));
  server_.enqueue(text_answer({"fourth"}));
  ASSERT_EQ(kavro({"-p", "one"}).status, 0);
  const std::string id = stored_sessions().at(0).id;

  // --continue takes the latest session, even one recorded for another directory.
  work_ = root() / "elsewhere";
  std::filesystem::create_directories(work_);
  auto run = kavro({"-c", "-p", "two"});
  EXPECT_EQ(run.status, 0) << report(run);
  auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The stored session now holds four messages: one, first, two, second.
  EXPECT_EQ(sessions[0].messages.size(), 4u);
  // The session keeps the directory it was first recorded for, not the directory it was continued
  // from.
  EXPECT_EQ(sessions[0].cwd, root() / "work");
  EXPECT_EQ(json::parse(server_.requests().at(1).body)["messages"].size(), 4u)
      << "system, one, first, two";

  run = kavro({"-p", "three"});  // neither: a new session
  EXPECT_EQ(stored_sessions().size(), 2u);

  // --resume decides over --continue.
  run = kavro({"--resume", id, "--continue", "four"});
  EXPECT_EQ(run.status, 0) << report(run);
  for (const auto& s : stored_sessions()) {
    EXPECT_EQ(s.messages.size(), s.id == id ? 6u : 2u);
  }
}

TEST_F(PrintModeTest, ResumeWithUnknownIdFailsBeforeTheModel) {
  // An unknown id fails before any request is sent, and the report names the id twice: once in the
  // context and once in the cause.
  const auto run = kavro({"-r", "no-such-id", "hi"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err,
            "Error: resume session no-such-id\n\nCaused by:\n    session not found: no-such-id\n");
  EXPECT_TRUE(server_.requests().empty());
}

// With nothing stored, --continue falls back to a new session recorded for the current directory.
TEST_F(PrintModeTest, ContinueWithEmptyStoreStartsANewSession) {
  server_.enqueue(text_answer({"fresh"}));
  const auto run = kavro({"--continue", "hi"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(stored_sessions().at(0).cwd, work_);
}

TEST_F(PrintModeTest, AnthropicStyleProvider) {
  // The base URL already ends in /v1, so the messages path becomes /v1/messages.
  write_file(home() / ".config/kavro/config.toml",
             fmt::format("[defaults]\nprovider = \"anthropic\"\nmodel = \"claude-test\"\n"
                         "[providers.anthropic]\nbase_url = \"{}/v1\"\napi_key = \"a-key\"\n",
                         server_.base_url()));
  // Each event is one server-sent event: its name line, its JSON data line and a blank line.
  const auto event = [](const char* name, const json& data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
  };
  server_.enqueue(HttpTestResponse::sse(
      {event("message_start",
             {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}}),
       event("content_block_delta", {{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", "Bonjour"}}}}),
       event("message_stop", {{"type", "message_stop"}})}));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Bonjour\n");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/messages");
  // The Anthropic style sends the key in x-api-key, not as a bearer token.
  EXPECT_EQ(server_.requests()[0].header("x-api-key"), "a-key");
}

TEST_F(PrintModeTest, DeeplyNestedArgumentsAreTextAndTheSessionResumes) {
  // The arguments nest arrays 100,000 deep, and the call is sent as raw text rather than built as
  // JSON.
  const std::string deep =
      "{\"path\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  server_.enqueue(tool_call_text("read", deep));
  server_.enqueue(text_answer({"done"}));
  auto run = kavro({"-p", "read it"});
  ASSERT_EQ(run.status, 0) << report(run).substr(0, 2000);
  EXPECT_EQ(run.out, "done\n");
  // Arguments that are not taken as JSON are shown as a string under "raw".
  EXPECT_TRUE(run.err.starts_with("\n[tool:read] {\"raw\":\"{\\\"path\\\":[[["))
      << run.err.substr(0, 200);
  // The stored call keeps the arguments exactly as streamed.
  ASSERT_EQ(stored_sessions().at(0).messages.at(1).tool_calls->at(0).arguments, deep);

  // The Anthropic style sends stored arguments as values: the session still resumes.
  write_file(home() / ".config/kavro/config.toml",
             fmt::format("[defaults]\nprovider = \"anthropic\"\nmodel = \"claude-test\"\n"
                         "[providers.anthropic]\nbase_url = \"{}/v1\"\napi_key = \"a-key\"\n",
                         server_.base_url()));
  server_.enqueue(HttpTestResponse::sse(
      {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"again\"}}\n\n",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  // -c resumes the session just stored, this time through the Anthropic-style provider.
  run = kavro({"-c", "-p", "go on"});
  ASSERT_EQ(run.status, 0) << report(run).substr(0, 2000);
  EXPECT_EQ(run.out, "again\n");
  // The third request is the resumed run's, because the first run made two. messages[1] is the
  // stored tool call, whose text arguments are sent as an empty object.
  const json body = json::parse(server_.requests().at(2).body);
  EXPECT_EQ(body["messages"][1]["content"][0]["input"], json::object()) << body["messages"][1];
}

// Standard output is closed, so printing the answer fails. That failure is reported with the
// system's broken-pipe text and status 1.
TEST_F(PrintModeTest, ClosedStdoutEndsTheModeWithAnError) {
  server_.enqueue(text_answer({"lost\n"}));
  const auto run = kavro({"-p", "hi"}, testing::stdout_closed());
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: failed printing to stdout: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace kavro::cli
