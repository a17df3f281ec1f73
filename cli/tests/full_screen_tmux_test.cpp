// The full-screen interface as a person sees it: `kavro` with no arguments inside a tmux pane of
// a fixed size, driven by keys and pastes sent through tmux and read back from the pane, against
// an OpenAI-style model service on 127.0.0.1. Each test has its own tmux server on a socket in
// its temporary folder; every wait polls the pane until the expected text shows or a generous
// deadline passes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavro/support/child_process.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpTestResponse;
using testsupport::read_file;
using testsupport::write_file;

constexpr auto kDeadline = 30s;
constexpr int kColumns = 100;
constexpr int kRows = 30;

std::string openai_chunk(const json& delta, const char* finish = nullptr) {
  json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + json{{"choices", json::array({choice})}}.dump() + "\n\n";
}

std::string usage_chunk(int input, int output) {
  return "data: " +
         json{{"choices", json::array()},
              {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}}
             .dump() +
         "\n\n";
}

HttpTestResponse text_answer(const std::vector<std::string>& fragments) {
  std::vector<std::string> pieces;
  for (const auto& f : fragments) pieces.push_back(openai_chunk({{"content", f}}));
  pieces.push_back(openai_chunk(json::object(), "stop"));
  pieces.push_back("data: [DONE]\n\n");
  return HttpTestResponse::sse(pieces);
}

HttpTestResponse tool_call(const std::string& name, const json& arguments) {
  const json call = {{"index", 0},
                     {"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return HttpTestResponse::sse({openai_chunk({{"tool_calls", json::array({call})}}),
                                openai_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

// The number of characters (not bytes) of UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One capture of the pane: its rows, trailing blanks removed by tmux.
struct Screen {
  std::string text;
  std::vector<std::string> rows;

  [[nodiscard]] bool has(std::string_view part) const {
    return text.find(part) != std::string::npos;
  }
  [[nodiscard]] std::string row(std::size_t i) const { return i < rows.size() ? rows[i] : ""; }
};

class FullScreenTmuxTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    socket_ = root() / "tmux.sock";
    if (!tmux({"-V"})) GTEST_SKIP() << "tmux is not installed: the full-screen tests need it";
    work_ = root() / "work";
    std::filesystem::create_directories(work_);
    write_config("en-US");
  }

  void TearDown() override {
    if (server_started_) (void)tmux({"kill-server"});
    TempEnvTest::TearDown();
  }

  // `extra`: whole sections added at the end.
  void write_config(std::string_view language, std::string_view extra = {}) {
    write_file(home() / ".config/kavro/config.toml",
               fmt::format("[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\n"
                           "language = \"{}\"\n[providers.custom]\nbase_url = \"{}/v1/\"\n{}",
                           language, server_.base_url(), extra));
  }

  // Runs tmux on the test's own server with exactly the environment kavro should see, so the
  // server (and every pane it starts) never inherits proxies or settings of the caller. Its
  // standard output, or none when it failed.
  std::optional<std::string> tmux(std::vector<std::string> args) {
    support::SpawnOptions spawn;
    spawn.program = "env";
    spawn.args = {
        "-i",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home().string(),
        "LC_ALL=C.UTF-8",
        "TZ=UTC",
        "CUSTOM_API_KEY=test-key"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        spawn.args.push_back(fmt::format("{}={}", name, value));
    }
    spawn.args.insert(spawn.args.end(), {"tmux", "-S", socket_.string(), "-f", "/dev/null"});
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.stdin_mode = support::Stdio::kNull;
    spawn.stdout_mode = support::Stdio::kPipe;
    spawn.stderr_mode = support::Stdio::kPipe;
    spawn.kill_on_drop = true;
    auto child = support::ChildProcess::spawn(spawn);
    if (!child) return std::nullopt;
    auto done = child->collect_output({}, std::chrono::steady_clock::now() + kDeadline);
    if (!done || !done->status.success()) return std::nullopt;
    return std::move(done->out);
  }

  // Starts `kavro args...` in a new pane of kColumns x kRows in the working folder; when it ends,
  // its exit status is written to a file and the pane stays as it was left.
  // `env` ("NAME=value ...") is set for kavro alone.
  void start(const std::string& args = {}, const std::string& env = {}) {
    ++runs_;
    session_ = fmt::format("k{}", runs_);
    status_file_ = root() / fmt::format("exit{}", runs_);
    const auto script = root() / fmt::format("run{}.sh", runs_);
    // The pane is kept alive after kavro: tmux may drop what a program wrote just before its
    // pane died.
    write_file(script, fmt::format("cd '{0}' || exit 99\n{4} '{1}' {2}\n"
                                   "echo \"EXIT=$?\" > '{3}.tmp' && mv '{3}.tmp' '{3}'\n"
                                   "exec sleep 600\n",
                                   work_.string(), KAVRO_BINARY, args, status_file_.string(), env));
    std::vector<std::string> command;
    if (!server_started_) command = {"start-server", ";", "set-option", "-g", "status", "off", ";"};
    command.insert(command.end(),
                   {"new-session", "-d", "-s", session_, "-x", std::to_string(kColumns), "-y",
                    std::to_string(kRows), "sh", script.string()});
    ASSERT_TRUE(tmux(command)) << "cannot start tmux";
    server_started_ = true;
  }

  // The visible pane; with `history`, everything that scrolled off above it too, wrapped rows
  // joined.
  Screen screen(bool history = false) {
    Screen s;
    std::vector<std::string> capture{"capture-pane", "-p", "-t", session_};
    if (history) capture.insert(capture.end(), {"-J", "-S", "-"});
    s.text = tmux(std::move(capture)).value_or("");
    std::size_t begin = 0;
    while (begin < s.text.size()) {
      const auto end = s.text.find('\n', begin);
      s.rows.push_back(s.text.substr(begin, end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    return s;
  }

  // Polls the pane until `ok` holds of it; a failure shows the last capture.
  ::testing::AssertionResult shows(const std::function<bool(const Screen&)>& ok,
                                   std::string_view what, bool history = false) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (true) {
      last_ = screen(history);
      if (ok(last_)) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "the pane never showed " << what << "; it showed:\n"
                                         << last_.text;
  }
  ::testing::AssertionResult shows(std::string_view text) {
    return shows([&](const Screen& s) { return s.has(text); }, fmt::format("\"{}\"", text));
  }

  void keys(std::vector<std::string> names) {
    names.insert(names.begin(), {"send-keys", "-t", session_});
    EXPECT_TRUE(tmux(std::move(names)));
  }
  void type(const std::string& text) { keys({"-l", text}); }
  void submit(const std::string& text) {
    type(text);
    keys({"Enter"});
  }

  // kavro's exit status once it has ended.
  std::optional<int> exit_status() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(status_file_);
      if (text.starts_with("EXIT=")) return std::stoi(text.substr(5));
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The content of the last user message of the `i`th model request.
  std::string prompt_of(std::size_t i) {
    const auto requests = server_.requests();
    if (i >= requests.size()) return "<no request " + std::to_string(i) + ">";
    const auto body = json::parse(requests[i].body, nullptr, false);
    for (auto m = body["messages"].rbegin(); m != body["messages"].rend(); ++m) {
      if ((*m)["role"] == "user") return (*m)["content"].get<std::string>();
    }
    return "<no user message>";
  }

  testsupport::HttpTestServer server_;
  std::filesystem::path work_;
  std::filesystem::path socket_;
  std::filesystem::path status_file_;
  std::string session_;
  int runs_ = 0;
  bool server_started_ = false;
  Screen last_;
};

const std::string kIdleEn = "status: idle | session: ";
const std::string kRunningTitle = " Generating… (Ctrl+C to cancel) ";

TEST_F(FullScreenTmuxTest, FirstFrameInBothLanguagesAndQuitWithCtrlCTwice) {
  struct Case {
    std::string language;
    std::string title;
    std::string tagline;
    std::string input_title;
    std::regex status;
  };
  const std::vector<Case> cases{
      {"en-US", " Kavro | custom / test-model | cwd: ", "Kavro ai-coding agent",
       " Input (Enter=send, ↑↓=history, Alt+Enter/Ctrl+J=newline, Esc=clear) ",
       std::regex("status: idle \\| session: [0-9a-f-]{36} \\| tokens: in=0 out=0")},
      {"zh-CN", " Kavro | custom / test-model | 目录: ", "Kavro AI 编程助手",
       " 输入（Enter 发送，↑↓ 历史，Alt+Enter/Ctrl+J 换行，Esc 清空） ",
       std::regex("状态: 空闲 \\| 会话: [0-9a-f-]{36} \\| tokens: ↑0 ↓0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    write_config(c.language);
    start();
    // The status bar is the last row painted: once it shows, the whole frame does.
    ASSERT_TRUE(shows([&](const Screen& s) { return std::regex_match(s.row(29), c.status); },
                      "the first frame"));
    const Screen& s = last_;
    EXPECT_TRUE(s.row(0).starts_with("┌" + c.title + work_.string() + " ─")) << s.text;
    EXPECT_TRUE(s.row(0).ends_with("─┐")) << s.text;
    EXPECT_TRUE(s.row(1).starts_with("│" + c.tagline + " ")) << s.text;
    EXPECT_TRUE(s.row(1).ends_with("│")) << s.text;
    for (int r = 2; r < 25; ++r) EXPECT_TRUE(s.row(r).starts_with("│ ")) << r << "\n" << s.text;
    EXPECT_TRUE(s.row(25).starts_with("└─")) << s.text;
    EXPECT_TRUE(s.row(26).starts_with("┌" + c.input_title + "─")) << s.text;
    EXPECT_TRUE(s.row(27).starts_with("│ ")) << s.text;
    EXPECT_TRUE(s.row(28).starts_with("└─")) << s.text;
    // Rows of one-column characters only: as many as the pane is wide.
    for (int r : {25, 28}) EXPECT_EQ(char_count(s.row(r)), kColumns) << r << "\n" << s.text;
    if (c.language == "en-US") {
      for (int r : {0, 26}) EXPECT_EQ(char_count(s.row(r)), kColumns) << r << "\n" << s.text;
    }

    // Ctrl+C asks first; the second one quits, with status 0 and the terminal given back.
    keys({"C-c"});
    ASSERT_TRUE(shows(c.language == "en-US" ? "Quit Kavro?" : "确定要退出 Kavro 吗？"));
    keys({"C-c"});
    EXPECT_EQ(exit_status(), 0);
    EXPECT_TRUE(shows(
        [&](const Screen& s) { return s.rows.size() == kRows && !s.has("┌") && !s.has(c.tagline); },
        "the shell's screen again"));
  }
}

TEST_F(FullScreenTmuxTest, StreamedAnswerShowsAsItArrives) {
  const auto more = std::make_shared<testsupport::Gate>();
  server_.enqueue(HttpTestResponse::sse(
                      {openai_chunk({{"content", "Hello"}}), openai_chunk({{"content", " from"}})})
                      .wait(more)
                      .send(openai_chunk({{"content", " the model"}}))
                      .send(openai_chunk(json::object(), "stop"))
                      .send(usage_chunk(12, 5))
                      .send("data: [DONE]\n\n"));
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("say hello");
  // The first fragments are on screen while the answer is still coming.
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("│Hello from ") && s.has(kRunningTitle); },
                    "the first fragments while running"));
  EXPECT_TRUE(last_.has("│> say hello ")) << last_.text;
  EXPECT_TRUE(last_.has("status: running | session: ? |")) << last_.text;
  more->open();
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has("│Hello from the model ") && s.has(kIdleEn) && s.has("tokens: in=12 out=5");
      },
      "the whole answer and the idle status"));
  EXPECT_EQ(prompt_of(0), "say hello");
  // The quoted prompt, then the answer on the next row.
  EXPECT_TRUE(last_.row(2).starts_with("│> say hello ")) << last_.text;
  EXPECT_TRUE(last_.row(3).starts_with("│Hello from the model ")) << last_.text;
}

TEST_F(FullScreenTmuxTest, ApprovalPopupDeniesApprovesAndApprovesAlways) {
  const auto write_call = [](const std::string& path) {
    return tool_call("write", {{"path", path}, {"content", "data"}});
  };
  server_.enqueue(write_call("denied.txt"));
  server_.enqueue(text_answer({"not written"}));
  server_.enqueue(write_call("approved.txt"));
  server_.enqueue(text_answer({"written once"}));
  server_.enqueue(write_call("always.txt"));
  server_.enqueue(text_answer({"written always"}));
  server_.enqueue(write_call("unasked.txt"));
  server_.enqueue(text_answer({"written unasked"}));
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));

  struct Step {
    std::string path;
    std::string key;
    std::string result_line;
    std::string answer;
  };
  const std::vector<Step> steps{
      {"denied.txt", "n", "[tool:write:error] tool execution denied by user", "not written"},
      {"approved.txt", "y", "[tool:write:ok] Wrote 4 bytes to approved.txt", "written once"},
      {"always.txt", "a", "[tool:write:ok] Wrote 4 bytes to always.txt", "written always"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    submit("write " + step.path);
    ASSERT_TRUE(shows(
        [&](const Screen& s) {
          return s.has("Approve tool `write`?") &&
                 s.has(fmt::format("{{\"content\":\"data\",\"path\":\"{}\"}}", step.path)) &&
                 s.has(" Approval [y] approve [n] deny [a] always ");
        },
        "the approval popup"));
    EXPECT_TRUE(last_.has(" Tool approval ")) << last_.text;
    EXPECT_TRUE(last_.has("[y] approve  [n] deny  [a] always approve")) << last_.text;
    keys({step.key});
    ASSERT_TRUE(shows(
        [&](const Screen& s) {
          return s.has(step.result_line) && s.has("│" + step.answer) && s.has(kIdleEn) &&
                 !s.has("Approve tool");
        },
        "the tool result, the answer and no popup"));
  }
  // After "always" a write runs without asking: a popup would hold the turn forever.
  submit("write unasked.txt");
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has("[tool:write:ok] Wrote 4 bytes to unasked.txt") && s.has("│written unasked") &&
               s.has(kIdleEn);
      },
      "the unasked write done"));

  EXPECT_FALSE(std::filesystem::exists(work_ / "denied.txt"));
  for (const char* name : {"approved.txt", "always.txt", "unasked.txt"}) {
    EXPECT_EQ(read_file(work_ / name), "data") << name;
  }
  EXPECT_EQ(server_.requests().size(), 8u);
  // The call lines stand in the transcript as sent.
  EXPECT_TRUE(last_.has("│[tool:write] {\"content\":\"data\",\"path\":\"unasked.txt\"}"))
      << last_.text;
}

TEST_F(FullScreenTmuxTest, CtrlCThenYesCancelsARunningTurn) {
  // The first answer stops in the middle and never ends.
  server_.enqueue(HttpTestResponse::sse({openai_chunk({{"content", "Partial answer"}})}).stall());
  server_.enqueue(text_answer({"Fresh answer"}));
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("tell me a story");
  ASSERT_TRUE(
      shows([](const Screen& s) { return s.has("│Partial answer") && s.has(kRunningTitle); },
            "the partial answer while running"));
  keys({"C-c"});
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has("Cancel the current AI response?") &&
               s.has(" Cancel generation [y] confirm [n] continue ");
      },
      "the cancel popup"));
  keys({"y"});
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has(kIdleEn) && s.has("│[cancelled]") && !s.has("Cancel the current AI response?");
      },
      "the cancelled turn"));
  // The partial text, an empty row, then the marker, as one transcript line.
  const auto& rows = last_.rows;
  const auto marker = std::find_if(
      rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("│[cancelled]"); });
  ASSERT_GE(marker - rows.begin(), 2);
  EXPECT_TRUE((marker - 2)->starts_with("│Partial answer ")) << last_.text;
  EXPECT_EQ(*(marker - 1), "│" + std::string(kColumns - 2, ' ') + "│");

  // The interface is usable again.
  submit("another one");
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("│Fresh answer") && s.has(kIdleEn); },
                    "the next answer"));
  EXPECT_EQ(prompt_of(1), "another one");
}

TEST_F(FullScreenTmuxTest, CommandPopupCompletesAndLanguageSwitchesTheTexts) {
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  type("/");
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        // Six commands show (each on a row starting "│/"), and the input.
        return s.has(" Commands (Tab=complete, ↑↓=select) ") && s.has("│/help ") &&
               count_of(s.text, "│/") == 7;
      },
      "the command popup"));
  type("langu");
  ASSERT_TRUE(
      shows([](const Screen& s) { return s.has("│/language ") && count_of(s.text, "│/") == 2; },
            "one candidate left"));
  keys({"Tab"});
  type("zh-CN");
  ASSERT_TRUE(shows("│/language zh-CN"));
  keys({"Enter"});
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has("│界面语言已切换为 zh-CN") &&
               s.has("┌ 输入（Enter 发送，↑↓ 历史，Alt+Enter/Ctrl+J 换行，Esc 清空） ") &&
               s.has("状态: ") && s.has(" | 会话: ");
      },
      "the texts in Chinese"));
  EXPECT_TRUE(last_.has("│> /language zh-CN")) << last_.text;
  EXPECT_TRUE(last_.row(0).starts_with("┌ Kavro | custom / test-model | 目录: ")) << last_.text;
  EXPECT_FALSE(last_.has("Commands")) << last_.text;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FullScreenTmuxTest, FailingSlashCommandEndsWithStatusOneAfterRestoringTheTerminal) {
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("/session resume no-such-id");
  EXPECT_EQ(exit_status(), 1);
  // The error stands on the shell's screen, where the frame is gone.
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.row(0) == "Error: session not found: no-such-id" && !s.has("┌") &&
               !s.has("Kavro ai-coding agent");
      },
      "the error alone"));
}

TEST_F(FullScreenTmuxTest, BracketedPasteLandsInTheInputWithItsLineBreaks) {
  server_.enqueue(text_answer({"got both lines"}));
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  // tmux sends the line feeds as carriage returns, as terminals do; with -p inside the
  // bracketed-paste markers.
  ASSERT_TRUE(tmux({"set-buffer", "-b", "kavro", "first line\nsecond line"}));
  ASSERT_TRUE(tmux({"paste-buffer", "-p", "-b", "kavro", "-t", session_}));
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.row(25).starts_with("┌ Input") && s.row(26).starts_with("│first line ") &&
               s.row(27).starts_with("│second line ") && s.row(28).starts_with("└─");
      },
      "both lines in a taller input box"));
  // Nothing was sent: the carriage return of the paste is a line break, not Enter.
  EXPECT_TRUE(server_.requests().empty());
  keys({"Enter"});
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("│got both lines") && s.has(kIdleEn); },
                    "the answer"));
  EXPECT_EQ(prompt_of(0), "first line\nsecond line");
  EXPECT_TRUE(last_.has("│> first line ")) << last_.text;
  EXPECT_TRUE(last_.has("│> second line ")) << last_.text;
}

TEST_F(FullScreenTmuxTest, ResizeRedrawsTheFrameAtTheNewSize) {
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  ASSERT_TRUE(tmux({"resize-window", "-t", session_, "-x", "60", "-y", "20"}));
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.rows.size() == 20 && char_count(s.row(0)) == 60 && s.row(0).ends_with("┐") &&
               s.row(15).starts_with("└─") && s.row(16).starts_with("┌ Input") &&
               char_count(s.row(18)) == 60 && s.row(19).starts_with(kIdleEn);
      },
      "the frame at 60 x 20"));
  EXPECT_TRUE(last_.row(1).starts_with("│Kavro ai-coding agent ")) << last_.text;
  // The old frame left nothing behind beyond the new width.
  for (const auto& row : last_.rows) EXPECT_LE(char_count(row), 60u) << last_.text;
}

TEST_F(FullScreenTmuxTest, LongChineseAnswerEndsOnTheBottomRowWhileFollowing) {
  // Far more two-column characters than the pane holds, in many fragments; the last ones differ.
  std::vector<std::string> fragments;
  std::string rest;
  for (int i = 0; i < 1950; ++i) rest += "测";
  for (std::size_t at = 0; at < rest.size(); at += 300) fragments.push_back(rest.substr(at, 300));
  fragments.push_back("最后的字");
  server_.enqueue(text_answer(fragments));
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("长文");
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("最后的字") && s.has(kIdleEn); },
                    "the end of the answer"));
  // The chat pane's last inner row (above its bottom border) ends with the last characters, and
  // the rows above it are full.
  const auto& s = last_;
  EXPECT_TRUE(s.row(25).starts_with("└─")) << s.text;
  EXPECT_TRUE(s.row(24).starts_with("│测")) << s.text;
  EXPECT_NE(s.row(24).find("测最后的字"), std::string::npos) << s.text;
  for (int r = 1; r < 24; ++r) {
    EXPECT_TRUE(s.row(r).starts_with("│测测测")) << r << "\n" << s.text;
    EXPECT_GE(count_of(s.row(r), "测"), 47u) << r << "\n" << s.text;
  }
  // Scrolled to the end: the scrollbar's arrows stand on the right border.
  EXPECT_TRUE(s.row(1).ends_with("↑")) << s.text;
  EXPECT_TRUE(s.row(24).ends_with("↓")) << s.text;
  EXPECT_FALSE(s.has("Kavro ai-coding agent")) << s.text;
}

TEST_F(FullScreenTmuxTest, ChildProgramsAndLogLinesKeepOffTheFrame) {
  // A tool command and an after-turn hook that read standard input would wait for keys typed
  // at the interface; both print, and debug logging is on.
  write_file(work_ / ".kavro/hooks.toml",
             "[[hooks]]\nevent = \"after_turn\"\n"
             "command = \"echo HOOKOUT; echo HOOKERR >&2; cat; echo ran > hook-ran\"\n");
  server_.enqueue(tool_call("shell", {{"command", "head -c 3; echo shell-done; echo err >&2"}}));
  server_.enqueue(text_answer({"shell finished"}));
  start("--yes", "SPDLOG_LEVEL=debug");
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("run it");
  ASSERT_TRUE(shows(
      [](const Screen& s) {
        return s.has("│[tool:shell:ok] exit_code: 0") && s.has("│shell-done") &&
               s.has("│shell finished") && s.has(kIdleEn);
      },
      "the tool's output in its transcript line and the answer"));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!std::filesystem::exists(work_ / "hook-ran") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(work_ / "hook-ran"));
  const Screen up = screen();
  // Every row is the frame's: nothing was written over it.
  for (std::size_t r = 0; r < up.rows.size(); ++r) {
    const auto& row = up.rows[r];
    EXPECT_TRUE(r == 29 || row.starts_with("│") || row.starts_with("┌") || row.starts_with("└"))
        << r << "\n"
        << up.text;
  }
  EXPECT_FALSE(up.has("HOOK")) << up.text;
  EXPECT_FALSE(up.has("DEBUG")) << up.text;

  // The held log lines follow once the terminal is restored.
  keys({"C-c"});
  ASSERT_TRUE(shows("Quit Kavro?"));
  keys({"C-c"});
  EXPECT_EQ(exit_status(), 0);
  EXPECT_TRUE(shows([](const Screen& s) { return s.has("HOOKOUT") && !s.has("┌"); },
                    "the held log lines", /*history=*/true));
}

TEST_F(FullScreenTmuxTest, ASlashCommandWaitingForTheModelCanBeCancelled) {
  // Compaction keeps the last two messages and asks the model to sum up the rest; that answer
  // never comes.
  write_config("en-US", "[agent]\ncompaction_keep_messages = 2\n");
  server_.enqueue(text_answer({"first answer"}));
  server_.enqueue(text_answer({"second answer"}));
  server_.enqueue(HttpTestResponse::sse({}).stall());
  start();
  ASSERT_TRUE(shows("Kavro ai-coding agent"));
  submit("one");
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("│first answer") && s.has(kIdleEn); },
                    "the first answer"));
  submit("two");
  ASSERT_TRUE(shows([](const Screen& s) { return s.has("│second answer") && s.has(kIdleEn); },
                    "the second answer"));
  submit("/compact");
  // The interface still draws and reads keys while the command waits.
  ASSERT_TRUE(
      shows([](const Screen& s) { return s.has(kRunningTitle) && s.has("status: running"); },
            "the command running"));
  EXPECT_EQ(server_.requests().size(), 3u);
  keys({"C-c"});
  ASSERT_TRUE(shows("Cancel the current AI response?"));
  keys({"y"});
  ASSERT_TRUE(shows(
      [](const Screen& s) { return s.has(kIdleEn) && !s.has("Cancel the current AI response?"); },
      "idle again"));
  EXPECT_FALSE(last_.has("compacted")) << last_.text;
  keys({"C-c"});
  ASSERT_TRUE(shows("Quit Kavro?"));
  keys({"C-c"});
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace kavro::cli
