// The full-screen event loop driven key by key against a real agent, a real session store and a
// scripted model service: the key table in each state, what a turn leaves in the transcript,
// approvals (including keys typed before the popup was seen), cancel, slash commands that fail
// or wait on their own thread, a failing after-turn hook, and the loop run whole over a pipe.
#include "kavro/tui/app_loop.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_fixture.hpp"
#include "curl_api.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/terminal_reserved.hpp"
#include "kavro/term/layout.hpp"
#include "kavro/testsupport/xvfb.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/slash_executor.hpp"
#include "kavro/tui/turn_task.hpp"

namespace kavro::tui {
namespace {

using namespace std::chrono_literals;
using agent::testing::AgentTest;
using agent::testing::FakeTool;
using agent::testing::ScriptedAnswer;
using agent::testing::Signal;
using term::Color;
using term::KeyCode;
using term::KeyEvent;
using term::KeyModifiers;

KeyEvent ch(char32_t c, KeyModifiers m = KeyModifiers::kNone) { return KeyEvent::character(c, m); }
KeyEvent key(KeyCode code, KeyModifiers m = KeyModifiers::kNone) { return KeyEvent::key(code, m); }
const KeyEvent kCtrlC = ch(U'c', KeyModifiers::kCtrl);
const KeyEvent kEnter = key(KeyCode::kEnter);
const KeyEvent kEsc = key(KeyCode::kEsc);

term::Style fg(Color c) { return term::Style{}.with_fg(c); }

class AppLoopTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    texts::init_language("en-US");
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd_, 0);
    ASSERT_EQ(::pipe2(input_pipe_, O_CLOEXEC), 0);
    terminal_.emplace(null_fd_, [this] {
      // The frame before this one is complete now, on the loop's own thread.
      if (const auto rows = terminal_->current().rows(); !rows.empty()) {
        const std::lock_guard lock(frames_mutex_);
        frames_.push_back(rows);
      }
      drawn_width_ = width_.load();
      return std::expected<std::pair<std::uint16_t, std::uint16_t>, term::TermError>(
          std::pair<std::uint16_t, std::uint16_t>{drawn_width_.load(), 30});
    });
    input_.emplace(input_pipe_[0]);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      // A failed check left the loop running: end of input ends it.
      ::close(std::exchange(input_pipe_[1], -1));
      runner_.join();
    }
    if (loop_) (void)loop_->stop_and_join(20s);
    loop_.reset();
    ::close(null_fd_);
    ::close(input_pipe_[0]);
    if (input_pipe_[1] >= 0) ::close(input_pipe_[1]);
    texts::set_locale("en");
    AgentTest::TearDown();
  }

  // The App and loop over an agent with `registry`; `approver` null means the approval gate.
  void start(tools::ToolRegistry registry = {}, std::shared_ptr<tools::Approver> approver = {},
             std::optional<std::filesystem::path> project_root = {}) {
    loop_.reset();
    if (!approver) approver = std::make_shared<tools::GateApprover>(gate_);
    auto agent = agent_with(std::move(registry), 8, false, project_root, approver);
    app_.emplace();
    ctx_.emplace(AppContext{
        .agent = agent,
        .session = std::make_shared<SharedSession>(session_),
        .store = store_,
        .config = loaded(project_root),
        .model_lock = model_,
        .gate = gate_,
        .events = support::make_channel<agent::AgentEvent>().second,
        .clipboard = [this](std::string_view text,
                            std::stop_token) -> std::expected<void, clipboard::CopyError> {
          clipboard_ = std::string(text);
          return {};
        },
    });
    loop_.emplace(*app_, *ctx_, *terminal_, *input_);
  }

  // Runs the whole loop on a thread of its own, as the set-up does on the main thread.
  void run_in_background() {
    runner_ = std::thread([this] { run_result_ = loop_->run(); });
  }
  // Types `keys` on the terminal.
  void type_keys(std::string_view keys) {
    ASSERT_EQ(::write(input_pipe_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Types `keys` on the terminal and waits for `run` to end.
  void end_run(std::string_view keys) {
    type_keys(keys);
    runner_.join();
    ASSERT_TRUE(run_result_.has_value()) << run_result_.error().message();
  }

  // Frames of a loop running on its own thread, each as its rows. The loop's thread owns the
  // terminal, so a frame is recorded when the next one begins; `settle` rings the loop for one
  // more pass, again and again, until the frame on screen before it shows what `shown` wants.
  using Screen = std::vector<std::string>;
  std::optional<Screen> settle(const std::function<bool(const Screen&)>& shown) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t seen = frames().size();
      ctx_->wakeup->ring();
      std::optional<Screen> last;
      while (!last && std::chrono::steady_clock::now() < deadline) {
        const auto now = frames();
        if (now.size() > seen) {
          last = now.back();
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
      if (last && shown(*last)) return last;
    }
    return std::nullopt;
  }
  std::vector<Screen> frames() {
    const std::lock_guard lock(frames_mutex_);
    return frames_;
  }
  static bool shows(const Screen& screen, std::string_view text) {
    return std::ranges::any_of(
        screen, [&](const std::string& row) { return row.find(text) != std::string::npos; });
  }
  // The pass the loop sleeps after: the count has stood still for a while. `settle` may have
  // rung once more than the loop needed, and that ring's pass must not pass for a wake.
  std::uint64_t asleep_pass() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto pass = loop_->passes();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      const auto now = loop_->passes();
      if (now != pass) {
        pass = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 300ms) {
        break;
      }
    }
    return pass;
  }
  // The loop, asleep after pass `pass`, wakes by itself within the deadline.
  bool wakes_after(std::uint64_t pass) {
    return wait_for_passes([&](std::uint64_t n) { return n > pass; });
  }
  // Waits, bounded, until `done` holds for the running loop's pass count.
  bool wait_for_passes(const std::function<bool(std::uint64_t)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(loop_->passes())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A project whose after-turn hook fails (exit 3) once end_held_hook lets it.
  std::filesystem::path held_hook_project() {
    const auto project = root() / "project";
    std::filesystem::create_directories(project / ".kavro");
    EXPECT_EQ(::mkfifo(held_hook().c_str(), 0600), 0);
    std::ofstream(project / ".kavro" / "hooks.toml")
        << "[[hooks]]\nevent = \"after_turn\"\ncommand = \"cat '" << held_hook().string()
        << "' >/dev/null; exit 3\"\n";
    return project;
  }
  // The hook reads until the pipe's writer is gone: opens it (once the hook waits) and closes
  // it. False when the hook never waited.
  bool end_held_hook() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
      writer = ::open(held_hook().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) std::this_thread::sleep_for(1ms);
    }
    if (writer < 0) return false;
    ::close(writer);
    return true;
  }
  std::filesystem::path held_hook() { return root() / "hook-held"; }

  AppLoop::Next press(const KeyEvent& k, bool stale = false) {
    auto next = loop_->handle(k, stale);
    EXPECT_TRUE(next.has_value()) << next.error().message();
    return next.value_or(AppLoop::Next::kContinue);
  }
  void type(std::u32string_view text) {
    for (char32_t c : text) press(ch(c));
  }
  void submit(std::u32string_view text) {
    type(text);
    press(kEnter);
  }

  // Waits, bounded, until something rings the loop's bell.
  bool rung() const {
    pollfd ready{ctx_->wakeup->fd(), POLLIN, 0};
    return ::poll(&ready, 1, 20'000) == 1;
  }

  // Runs passes until `done` holds (bounded; no fixed sleeps).
  void pump_until(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      auto drawn = loop_->prepare_and_draw();
      ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
      if (done()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
      std::this_thread::sleep_for(2ms);
    }
  }
  void pump_until_idle() {
    pump_until([&] { return !loop_->work().running(); }, "the work to end");
  }
  // The status word as the status bar shows it now.
  std::string status() const { return app_->status.text(loop_->work().running()); }
  // The status bar of the last frame drawn.
  std::string status_bar() const { return terminal_->current().rows().back(); }
  // Starts a turn whose model call waits until the turn is stopped.
  void start_waiting_turn() {
    provider_->enqueue(ScriptedAnswer{}.block(std::make_shared<Signal>()).done());
    submit(U"wait");
  }

  // Each line as its text and its colour, so a failure prints readable text.
  std::vector<std::pair<std::string, int>> lines() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& line : app_->transcript) {
      out.emplace_back(line.text, line.style.fg ? static_cast<int>(line.style.fg->index) : -1);
    }
    return out;
  }
  std::string screen() const {
    std::string out;
    for (const auto& row : terminal_->current().rows()) out += row + "\n";
    return out;
  }

  tools::ApprovalGate gate_;
  std::atomic<std::uint16_t> width_{100};
  std::atomic<std::uint16_t> drawn_width_{0};
  std::thread runner_;
  std::expected<void, support::Error> run_result_;
  int null_fd_ = -1;
  int input_pipe_[2] = {-1, -1};
  std::optional<term::Terminal> terminal_;
  std::optional<term::EventSource> input_;
  std::optional<App> app_;
  std::optional<AppContext> ctx_;
  std::optional<AppLoop> loop_;
  std::string clipboard_;
  std::mutex frames_mutex_;
  std::vector<Screen> frames_;
};

TEST_F(AppLoopTest, KeyTableActsByStateInRowOrder) {
  struct Case {
    const char* name;
    std::function<void(App&)> state;
    std::vector<KeyEvent> keys;
    std::function<void(const App&)> expect;
    AppLoop::Next last = AppLoop::Next::kContinue;
    // The real loop draws after every key; drawing also clamps the scroll offset.
    bool draw_between = true;
  };
  const std::vector<Case> cases = {
      {"Ctrl+C when idle opens the quit prompt",
       [](App&) {},
       {kCtrlC},
       [](const App& a) { EXPECT_EQ(a.prompt, Prompt::kQuit); }},
      {"Ctrl+C twice quits",
       [](App&) {},
       {kCtrlC, kCtrlC},
       [](const App&) {},
       AppLoop::Next::kQuit},
      {"quit prompt: n closes it",
       [](App& a) { a.prompt = Prompt::kQuit; },
       {ch(U'n')},
       [](const App& a) { EXPECT_EQ(a.prompt, Prompt::kNone); }},
      {"quit prompt: Enter quits",
       [](App& a) { a.prompt = Prompt::kQuit; },
       {kEnter},
       [](const App&) {},
       AppLoop::Next::kQuit},
      {"quit prompt: other keys do nothing",
       [](App& a) { a.prompt = Prompt::kQuit; },
       {ch(U'x')},
       [](const App& a) {
         EXPECT_EQ(a.prompt, Prompt::kQuit);
         EXPECT_EQ(a.input, "");
       }},
      {"running: Ctrl+C opens the cancel prompt",
       [this](App&) { start_waiting_turn(); },
       {kCtrlC},
       [](const App& a) { EXPECT_EQ(a.prompt, Prompt::kCancel); }},
      {"running: other keys and Esc are ignored",
       [this](App& a) {
         start_waiting_turn();
         a.input = "keep";
         a.cursor = 4;
       },
       {ch(U'x'), kEsc, key(KeyCode::kBackspace), kEnter},
       [](const App& a) { EXPECT_EQ(a.input, "keep"); }},
      {"cancel prompt: N closes it, the turn goes on",
       [this](App& a) {
         start_waiting_turn();
         a.prompt = Prompt::kCancel;
       },
       {ch(U'N')},
       [this](const App& a) {
         EXPECT_EQ(a.prompt, Prompt::kNone);
         EXPECT_TRUE(loop_->work().running());
       }},
      {"cancel prompt with an approval shown: Ctrl+C denies it, the prompt stays",
       [this](App& a) {
         start_waiting_turn();
         a.prompt = Prompt::kCancel;
         a.pending_approval = PendingApproval{"shell", {}};
       },
       {kCtrlC},
       [this](const App& a) {
         EXPECT_FALSE(a.pending_approval.has_value());
         EXPECT_EQ(a.prompt, Prompt::kCancel);
         EXPECT_TRUE(loop_->work().running());
       }},
      {"cancel prompt: y cancels",
       [this](App& a) {
         start_waiting_turn();
         a.prompt = Prompt::kCancel;
       },
       {ch(U'y')},
       [this](const App& a) {
         EXPECT_EQ(a.prompt, Prompt::kNone);
         EXPECT_FALSE(loop_->work().running());
         EXPECT_EQ(a.status.text(/*running=*/false), "idle");
       }},
      {"popup: Down, Down, Up selects the second candidate",
       [](App&) {},
       {ch(U'/'), ch(U'c'), ch(U'o'), key(KeyCode::kDown), key(KeyCode::kDown), key(KeyCode::kUp)},
       [](const App& a) {
         EXPECT_EQ(a.command_selected, 1U);
         EXPECT_EQ(a.input, "/co");
         EXPECT_FALSE(a.history_index.has_value());
       }},
      {"popup: Tab completes the selected candidate",
       [](App&) {},
       {ch(U'/'), ch(U'm'), ch(U'o'), key(KeyCode::kTab)},
       [](const App& a) { EXPECT_EQ(a.input, "/model "); }},
      {"popup: Ctrl+C opens the quit prompt and keeps the input",
       [](App&) {},
       {ch(U'/'), kCtrlC},
       [](const App& a) {
         EXPECT_EQ(a.prompt, Prompt::kQuit);
         EXPECT_EQ(a.input, "/");
       }},
      {"popup: Esc hides it and keeps the input",
       [](App&) {},
       {ch(U'/'), kEsc},
       [](const App& a) {
         EXPECT_TRUE(a.popup_dismissed);
         EXPECT_EQ(a.input, "/");
       }},
      {"Esc empties the input when no popup is shown",
       [](App&) {},
       {ch(U'a'), ch(U'b'), kEsc},
       [](const App& a) {
         EXPECT_EQ(a.input, "");
         EXPECT_EQ(a.cursor, 0U);
       }},
      {"modified Enter, Ctrl+J and a line feed insert line feeds",
       [](App&) {},
       {ch(U'a'), key(KeyCode::kEnter, KeyModifiers::kShift), ch(U'j', KeyModifiers::kCtrl),
        ch(U'\n'), key(KeyCode::kEnter, KeyModifiers::kAlt)},
       [](const App& a) { EXPECT_EQ(a.input, "a\n\n\n\n"); }},
      {"Ctrl+H, DEL and Backspace delete; Left and Delete edit inside",
       [](App&) {},
       {ch(U'a'), ch(U'b'), ch(U'c'), ch(U'd'), ch(U'h', KeyModifiers::kCtrl), ch(0x7F),
        key(KeyCode::kLeft), key(KeyCode::kDelete), ch(U'é')},
       [](const App& a) {
         EXPECT_EQ(a.input, "aé");
         EXPECT_EQ(a.cursor, 3U);
       }},
      {"control characters and other Ctrl keys are not inserted",
       [](App&) {},
       {ch(0x01), ch(0x9B), ch(U'x', KeyModifiers::kCtrl), ch(U'y', KeyModifiers::kCtrl),
        key(KeyCode::kInsert), KeyEvent::function(5), key(KeyCode::kTab)},
       [](const App& a) { EXPECT_EQ(a.input, ""); }},
      {"Shift and Alt still insert the character",
       [](App&) {},
       {ch(U'A', KeyModifiers::kShift), ch(U'b', KeyModifiers::kAlt)},
       [](const App& a) { EXPECT_EQ(a.input, "Ab"); }},
      {"PageUp stops at 0, PageDown steps by 3",
       [](App& a) {
         for (int i = 0; i < 100; ++i) a.transcript.push_back({"line", {}});
         a.follow = false;
         a.scroll = 1;
       },
       {key(KeyCode::kPageUp), key(KeyCode::kPageDown), key(KeyCode::kPageDown)},
       [](const App& a) {
         EXPECT_EQ(a.scroll, 6U);
         EXPECT_FALSE(a.follow);
       }},
      {"Home goes to the top",
       [](App& a) {
         for (int i = 0; i < 100; ++i) a.transcript.push_back({"line", {}});
       },
       {key(KeyCode::kHome)},
       [](const App& a) {
         EXPECT_EQ(a.scroll, 0U);
         EXPECT_FALSE(a.follow);
       }},
      {"End follows the last line again",
       [](App& a) {
         for (int i = 0; i < 100; ++i) a.transcript.push_back({"line", {}});
       },
       {key(KeyCode::kHome), key(KeyCode::kEnd)},
       [](const App& a) {
         EXPECT_TRUE(a.follow);
         EXPECT_GT(a.scroll, 50U);
       }},
      {"PageDown never wraps to the top",
       [](App& a) { a.scroll = 0xFFFFFFFEu; },
       {key(KeyCode::kPageDown)},
       [](const App& a) { EXPECT_EQ(a.scroll, 0xFFFFFFFFu); },
       AppLoop::Next::kContinue,
       false},
      {"white space alone submits nothing",
       [](App&) {},
       {ch(U' '), ch(U'\u3000'), kEnter},
       [](const App& a) {
         EXPECT_EQ(a.input, "");
         EXPECT_TRUE(a.history.empty());
         EXPECT_EQ(a.transcript.size(), 1U);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(loop_->prepare_and_draw().has_value());
    c.state(*app_);
    AppLoop::Next last = AppLoop::Next::kContinue;
    for (const auto& k : c.keys) {
      last = press(k);
      if (c.draw_between) {
        ASSERT_TRUE(loop_->prepare_and_draw().has_value());
      }
    }
    EXPECT_EQ(last, c.last);
    c.expect(*app_);
    (void)loop_->stop_and_join(20s);
    loop_.reset();
  }
}

// Several states can hold at once; the keys follow the first in the key table's order. The popup
// drawn, whose mode also takes Ctrl+C, is the mode's own, except that an approval is drawn over
// a prompt.
TEST(AppModeTest, IsTheFirstStateThatHoldsInKeyTableOrder) {
  texts::init_language("en-US");
  struct Case {
    const char* what;
    void (*set)(App&);
    bool running;
    bool candidates;
    Mode mode;
    // The mode whose modal popup is drawn; kIdle for none.
    Mode drawn;
  } cases[] = {
      {"nothing", [](App&) {}, false, false, Mode::kIdle, Mode::kIdle},
      {"candidates", [](App&) {}, false, true, Mode::kPopup, Mode::kIdle},
      {"dismissed popup", [](App& a) { a.popup_dismissed = true; }, false, true, Mode::kIdle,
       Mode::kIdle},
      {"running over popup", [](App&) {}, true, true, Mode::kRunning, Mode::kIdle},
      {"approval over running",
       [](App& a) {
         a.pending_approval = PendingApproval{"shell", {}};
       },
       true, true, Mode::kApproval, Mode::kApproval},
      {"quit prompt", [](App& a) { a.prompt = Prompt::kQuit; }, false, true, Mode::kQuitPrompt,
       Mode::kQuitPrompt},
      {"quit prompt over approval",
       [](App& a) {
         a.prompt = Prompt::kQuit;
         a.pending_approval = PendingApproval{"shell", {}};
       },
       false, false, Mode::kQuitPrompt, Mode::kApproval},
      {"cancel prompt over running", [](App& a) { a.prompt = Prompt::kCancel; }, true, false,
       Mode::kCancelPrompt, Mode::kCancelPrompt},
      {"cancel prompt over approval and running",
       [](App& a) {
         a.prompt = Prompt::kCancel;
         a.pending_approval = PendingApproval{"shell", {}};
       },
       true, true, Mode::kCancelPrompt, Mode::kApproval},
  };
  struct Popup {
    Mode mode;
    std::uint16_t percent_x;
    std::uint16_t percent_y;
    texts::UiKey title;
  };
  const Popup popups[] = {
      {Mode::kApproval, 70, 30, "tui_tool_approval_title"},
      {Mode::kCancelPrompt, 60, 20, "tui_cancel_title"},
      {Mode::kQuitPrompt, 60, 20, "tui_quit_title"},
  };
  const term::Rect screen{0, 0, 80, 24};
  // Nothing but the popups is looked at: the chat title and the status bar go without a session.
  AppContext ctx{.agent = nullptr,
                 .session = nullptr,
                 .store = nullptr,
                 .config = nullptr,
                 .model_lock = nullptr,
                 .gate = tools::ApprovalGate(),
                 .events = support::make_channel<agent::AgentEvent>().second};
  for (const Case& c : cases) {
    App app;
    c.set(app);
    EXPECT_EQ(app.mode(c.running, c.candidates), c.mode) << c.what;
    EXPECT_EQ(app.cursor_blinks(c.running), c.mode == Mode::kIdle || c.mode == Mode::kPopup)
        << c.what;

    term::Buffer buf(screen);
    term::Frame frame(buf);
    app.draw(frame, ctx, {}, c.running);
    for (const Popup& popup : popups) {
      const term::Rect r = term::centered_rect(popup.percent_x, popup.percent_y, screen);
      const std::string title = texts::ui_text(popup.title);
      std::string shown;
      for (std::uint16_t x = r.x + 1; x < r.x + 1 + title.size(); ++x)
        shown += buf.at(x, r.y).symbol;
      EXPECT_EQ(shown == title, popup.mode == c.drawn) << c.what << ": " << shown;
    }
  }
}

TEST_F(AppLoopTest, TurnFillsTheTranscriptInOrder) {
  tools::ToolRegistry registry;
  registry.register_tool(std::make_unique<FakeTool>(
      "echo", false,
      [](const nlohmann::json&,
         std::stop_token) -> std::expected<tools::ToolOutput, tools::ToolError> {
        return std::expected<tools::ToolOutput, tools::ToolError>(
            tools::ToolOutput{.content = std::string(201, 'x')});
      }));
  provider_->enqueue(ScriptedAnswer{}
                         .text("Hel")
                         .text("lo")
                         .call(0, "c1", "echo", R"({"b":1,"a":"x"})")
                         .usage(10, 2)
                         .done());
  provider_->enqueue(ScriptedAnswer{}.text("done").text("!").usage(4294967290u, 3).done());
  start(std::move(registry));

  submit(U"  hi\nthere ");
  EXPECT_TRUE(loop_->work().running());
  EXPECT_EQ(status(), "running");
  pump_until_idle();

  const std::vector<std::pair<std::string, int>> expected = {
      {texts::ui_text("app_tagline"), 6},
      {">   hi\n> there ", 2},
      {"Hello", -1},
      {R"([tool:echo] {"a":"x","b":1})", 3},
      {"[tool:echo:ok] " + std::string(200, 'x') + "...", 8},
      {"done!", -1},
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(app_->history, std::vector<std::string>{"  hi\nthere "});
  // The prompt the turn stores is trimmed; the totals saturate.
  EXPECT_EQ(rows().front(), "user: hi\nthere");
  EXPECT_EQ(app_->total_output_tokens, 5U);
  EXPECT_EQ(app_->total_input_tokens, 4294967295u);
}

TEST_F(AppLoopTest, FailedTurnShowsItsErrorBeforeTheTextStillWaiting) {
  provider_->enqueue(ScriptedAnswer{}.text("partial").error(llm::LlmError::http("boom")));
  start();
  submit(U"go");
  // The task ends before any pass drained its events: the error line comes first. The events
  // are held back from the passes until the end has been shown.
  agent::EventReceiver waiting =
      std::exchange(ctx_->events, support::make_channel<agent::AgentEvent>().second);
  pump_until_idle();
  ctx_->events = std::move(waiting);
  pump_until([] { return true; }, "one pass");
  ASSERT_EQ(app_->transcript.size(), 5U);
  EXPECT_EQ(app_->transcript[2], (TranscriptLine{"", {}}));
  EXPECT_EQ(app_->transcript[3].style, fg(Color::kRed));
  EXPECT_TRUE(app_->transcript[3].text.starts_with("Error: LLM error")) << app_->transcript[3].text;
  EXPECT_EQ(app_->transcript[4], (TranscriptLine{"partial", {}}));
  EXPECT_EQ(status(), "error");
}

TEST_F(AppLoopTest, ApprovalIsAnsweredOnlyByKeysTypedAfterItWasDrawn) {
  tools::ToolRegistry registry;
  int runs = 0;
  registry.register_tool(std::make_unique<FakeTool>(
      "write", true,
      [&runs](const nlohmann::json&,
              std::stop_token) -> std::expected<tools::ToolOutput, tools::ToolError> {
        ++runs;
        return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"written"});
      }));
  for (int i = 0; i < 3; ++i) {
    provider_->enqueue(ScriptedAnswer{}.call(0, "w", "write", R"({"path":"a"})").done());
    provider_->enqueue(ScriptedAnswer{}.text("ok").done());
  }
  start(std::move(registry));

  submit(U"one");
  pump_until([&] { return app_->pending_approval.has_value(); }, "the approval popup");
  EXPECT_NE(screen().find("Tool approval"), std::string::npos) << screen();
  EXPECT_EQ(app_->pending_approval->tool_name, "write");
  // Typed before the popup could be seen: neither y nor Ctrl+C answers it.
  press(ch(U'y'), /*stale=*/true);
  press(kCtrlC, /*stale=*/true);
  EXPECT_TRUE(app_->pending_approval.has_value());
  EXPECT_EQ(app_->prompt, Prompt::kCancel)
      << "a stale Ctrl+C still acts as it would without the popup";
  press(ch(U'n'));  // closes the cancel prompt first
  EXPECT_EQ(app_->prompt, Prompt::kNone);
  press(ch(U'x'));  // not an answer
  EXPECT_TRUE(app_->pending_approval.has_value());
  press(ch(U'Y'));
  EXPECT_FALSE(app_->pending_approval.has_value());
  pump_until_idle();
  EXPECT_EQ(runs, 1);

  submit(U"two");
  pump_until([&] { return app_->pending_approval.has_value(); }, "the second popup");
  press(kCtrlC);  // denies, opens no prompt
  EXPECT_EQ(app_->prompt, Prompt::kNone);
  pump_until_idle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(app_->transcript[app_->transcript.size() - 2].style, fg(Color::kDarkGray));
  EXPECT_TRUE(app_->transcript[app_->transcript.size() - 2].text.starts_with("[tool:write:error]"));

  submit(U"three");
  pump_until([&] { return app_->pending_approval.has_value(); }, "the third popup");
  press(ch(U'a'));
  pump_until_idle();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(gate_.always());
}

TEST_F(AppLoopTest, CancelRemovesTheEmptyAnswerOrMarksAPartialOne) {
  auto reached = std::make_shared<Signal>();
  auto reached2 = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{}.block(reached).text("never").done());
  provider_->enqueue(ScriptedAnswer{}.text("Part").block(reached2).text("never").done());
  provider_->enqueue(ScriptedAnswer{}.text("fine").done());
  start();

  submit(U"first");
  ASSERT_TRUE(reached->wait_for(20s));
  press(kCtrlC);
  EXPECT_EQ(app_->prompt, Prompt::kCancel);
  press(kEnter);
  EXPECT_FALSE(loop_->work().running());
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"> first", fg(Color::kGreen)}));

  submit(U"second");
  ASSERT_TRUE(reached2->wait_for(20s));
  pump_until([&] { return app_->transcript.back().text == "Part"; }, "the partial answer");
  press(kCtrlC);
  press(kCtrlC);  // a second Ctrl+C cancels at once
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"Part\n\n[cancelled]", {}}));

  // The next turn starts cleanly: nothing of the stopped ones reaches it.
  submit(U"third");
  pump_until_idle();
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"fine", {}}));
}

// A cancelled turn that has not unwound yet still belongs to the interface: the end of the run
// waits for it, so nothing it still does is cut off by the process ending.
TEST_F(AppLoopTest, EndOfTheRunWaitsForACancelledTurnStillUnwinding) {
  tools::ToolRegistry registry;
  auto reached = std::make_shared<Signal>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  registry.register_tool(std::make_unique<FakeTool>(
      "slow", false,
      [reached, finished](const nlohmann::json&,
                          std::stop_token) -> std::expected<tools::ToolOutput, tools::ToolError> {
        reached->open();
        // Deaf to the stop, as a tool in the middle of a write may be.
        std::this_thread::sleep_for(300ms);
        finished->store(true);
        return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"done"});
      }));
  provider_->enqueue(ScriptedAnswer{}.call(0, "s", "slow", "{}").done());
  provider_->enqueue(ScriptedAnswer{}.text("never").done());
  start(std::move(registry));

  submit(U"go");
  ASSERT_TRUE(reached->wait_for(20s));
  press(kCtrlC);
  press(ch(U'y'));
  EXPECT_FALSE(loop_->work().running());
  EXPECT_TRUE(loop_->stop_and_join(20s));
  EXPECT_TRUE(finished->load()) << "the stopped turn was waited for";
  std::unique_lock lock(ctx_->session->mutex, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "and it let go of the session";
}

// The status bar is translated when drawn: a language switch shows whole on the next frame, also
// for a status set before the switch.
TEST_F(AppLoopTest, LanguageSwitchShowsTheWholeStatusBarInTheNewLanguage) {
  texts::init_language("zh-CN");
  start();
  app_->transcript.push_back({"reply", {}});
  submit(U"/copy last");
  pump_until_idle();
  ASSERT_EQ(app_->status.kind, Status::Kind::kCopyOk);
  pump_until([] { return true; }, "one frame");
  const std::string before = terminal_->current().rows().back();
  EXPECT_FALSE(before.starts_with("status:")) << before;

  submit(U"/language en-US");
  pump_until([] { return true; }, "one frame");
  const std::string after = terminal_->current().rows().back();
  EXPECT_TRUE(after.starts_with("status: copied 5 chars to clipboard | session: ")) << after;
  EXPECT_TRUE(std::ranges::all_of(after, [](char c) { return c > 0 && c < 0x7F; }))
      << "no word of the old language is left: " << after;
}

TEST_F(AppLoopTest, SlashCommandsShowTheirAnswerOrEndTheLoop) {
  start();
  submit(U"/help extra words");
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{slash_help_text(), fg(Color::kCyan)}));
  EXPECT_EQ(status(), "idle") << "a quick command never shows as running";

  // The rest need not answer within the quick window: a slow machine may show them running.
  submit(U"/model other-model");
  pump_until_idle();
  EXPECT_NE(screen().find("scripted / other-model"), std::string::npos)
      << "the title reads the model cell: " << screen();

  app_->transcript.push_back({"reply", {}});
  submit(U"/copy last");
  pump_until_idle();
  EXPECT_EQ(clipboard_, "reply");
  EXPECT_EQ(status(), "copied 5 chars to clipboard");
  submit(U"/copy");
  pump_until_idle();
  EXPECT_TRUE(clipboard_.ends_with("\nreply\n> /copy last\n> /copy")) << clipboard_;

  // Typed on the terminal, so the outcome does not hang on the command answering quickly.
  type_keys("/session resume no-such-id\r");
  auto ended = loop_->run();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "session not found: no-such-id");

  start();
  EXPECT_EQ(press(kEnter), AppLoop::Next::kContinue);
  type_keys("/exit\r");
  auto left = loop_->run();
  EXPECT_TRUE(left.has_value()) << left.error().message();
}

TEST_F(AppLoopTest, WaitingCommandRunsOnItsOwnThreadAndCtrlCStopsIt) {
  // Something to compact, then a compaction whose model call never answers.
  config_.agent.compaction_keep_messages = 2;
  provider_->enqueue(ScriptedAnswer{}.text("answer").done());
  provider_->enqueue(ScriptedAnswer{}.text("more").done());
  auto reached = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{}.block(reached).text("summary").done());
  start();
  submit(U"hello");
  pump_until_idle();
  submit(U"again");
  pump_until_idle();

  submit(U"/compact");
  ASSERT_TRUE(reached->wait_for(20s));
  ASSERT_TRUE(loop_->prepare_and_draw().has_value());
  EXPECT_TRUE(loop_->work().running());
  EXPECT_EQ(status(), "running");
  press(ch(U'x'));
  EXPECT_EQ(app_->input, "") << "keys other than Ctrl+C are ignored meanwhile";
  press(kCtrlC);
  press(ch(U'y'));
  // The compaction had begun: it shows as running until the stop has reached its model call.
  // A stopped command ends nothing but itself: nothing is shown, the loop goes on and the
  // session is as it was.
  pump_until_idle();
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"> /compact", fg(Color::kGreen)}));
  submit(U"/tokens");
  pump_until_idle();
  EXPECT_EQ(app_->transcript.back().style, fg(Color::kCyan));
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: hello", "assistant: answer", "user: again",
                                              "assistant: more"}));

  // The loop itself goes on: run reads the next command from the terminal and shows its answer,
  // and then the keys that quit.
  run_in_background();
  type_keys("/help\r");
  const std::string help = slash_help_text();
  // Its last line shows at the bottom of the conversation, the start of it in any case.
  const std::string help_end = help.substr(help.rfind('\n') + 1, 40);
  EXPECT_TRUE(settle([&](const Screen& screen) { return shows(screen, help_end); }))
      << "the loop ended with the stopped compaction";
  end_run("\x03\x03");
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{help, fg(Color::kCyan)}));
}

// A stop that reaches a slash command once it holds the session lands on one side of the moment
// the command begins; each side is forced here by holding the command's thread at that point
// while Ctrl+C and y come. Stopped before it began, the command changes nothing, the interface is
// idle at once and nothing is shown; stopped once it had begun, it goes on, shows as running
// until it ends, and then shows its answer. The screen matches the store on both sides.
TEST_F(AppLoopTest, StopThatComesLateLeavesNothingChangedOrShowsWhatTheCommandDid) {
  struct Case {
    std::u32string keys;
    std::string typed;
    CommandPoint held_at;
  };
  const std::vector<Case> cases{
      {U"/clear", "/clear", CommandPoint::kHoldsSession},
      {U"/clear", "/clear", CommandPoint::kBegun},
      {U"/session new", "/session new", CommandPoint::kHoldsSession},
      {U"/session new", "/session new", CommandPoint::kBegun},
  };
  const support::ScopeExit unhook([] { set_command_hook_for_testing({}); });
  for (const Case& c : cases) {
    const bool began = c.held_at == CommandPoint::kBegun;
    SCOPED_TRACE(c.typed + (began ? ", stopped once begun" : ", stopped before it began"));
    session_ = session::Session::create(workspace_);
    for (const char* text : {"one", "two", "three"}) {
      session_.push_message(session::Role::kUser, text);
    }
    session_.push_assistant("answer");
    ASSERT_TRUE(store_->save(session_).has_value());
    start();
    app_->total_input_tokens = 7;
    const session::Session before = session_;

    auto reached = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    set_command_hook_for_testing([reached, release, at = c.held_at](CommandPoint point) {
      if (point != at) return;
      reached->open();
      (void)release->wait_for(20s);
    });
    submit(c.keys);
    ASSERT_TRUE(reached->wait_for(20s)) << "the command never got there";
    set_command_hook_for_testing({});
    press(kCtrlC);
    press(ch(U'y'));
    EXPECT_EQ(loop_->work().running(), began);
    ASSERT_TRUE(loop_->prepare_and_draw().has_value());
    EXPECT_TRUE(status_bar().starts_with(began ? "status: running |" : "status: idle |"))
        << status_bar();
    // Nothing else runs: the next ring is the command's end.
    ctx_->wakeup->clear();
    release->open();
    ASSERT_TRUE(rung()) << "the command never ended";
    ASSERT_TRUE(loop_->prepare_and_draw().has_value());
    EXPECT_FALSE(loop_->work().running());
    EXPECT_EQ(status(), "idle");

    const session::Session& now = ctx_->session->session;
    const TranscriptLine& last = app_->transcript.back();
    if (began) {
      const std::string answer = c.typed == "/clear"
                                     ? texts::ui_text("slash_session_cleared")
                                     : texts::ui_text_args("slash_new_session", {{"id", now.id}});
      EXPECT_EQ(last, (TranscriptLine{answer, fg(Color::kCyan)})) << "what it did is shown";
      EXPECT_TRUE(now.messages.empty());
      EXPECT_EQ(now.id != before.id, c.typed == "/session new");
      EXPECT_EQ(app_->total_input_tokens, 0U);
      const auto stored = store_->list_recent(10);
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      EXPECT_TRUE(std::ranges::any_of(*stored, [&](const auto& s) { return s == now; }))
          << "and it is what the store holds";
    } else {
      EXPECT_EQ(last, (TranscriptLine{"> " + c.typed, fg(Color::kGreen)})) << "nothing is shown";
      EXPECT_EQ(now, before);
      EXPECT_EQ(rows_of(*store_, before.id).size(), 4U) << "the store is as it was";
      EXPECT_EQ(app_->total_input_tokens, 7U);
    }
    EXPECT_TRUE(loop_->stop_and_join(20s));
    loop_.reset();
  }
}

// An exception that escapes the work is its failure, shown as one: never an end that looks as if
// nothing happened, nor one that ends the program. One that is no std::exception carries no text.
TEST_F(AppLoopTest, ExceptionEscapingACopyOrACommandIsShownAsItsFailure) {
  struct Case {
    std::string name;
    // Makes the work that `typed` starts throw.
    std::function<void()> inject;
    std::u32string typed;
    std::string ending;
  };
  const auto copy_throws = [&](std::function<void()> thrower) {
    return [this, thrower] {
      ctx_->clipboard = [thrower](std::string_view,
                                  std::stop_token) -> std::expected<void, clipboard::CopyError> {
        thrower();
        return {};
      };
    };
  };
  const std::vector<Case> cases{
      {"copy, std::exception", copy_throws([] { throw std::runtime_error("clipboard exploded"); }),
       U"/copy", " panicked with message \"clipboard exploded\""},
      {"copy, no std::exception", copy_throws([] { throw 42; }), U"/copy", " panicked"},
      // The model call of a compaction throws on the command's thread.
      {"command, no std::exception",
       [this] { provider_->on_request = [](const llm::ChatRequest&) { throw 42; }; }, U"/compact",
       " panicked"},
  };
  config_.agent.compaction_keep_messages = 2;
  for (const char* text : {"one", "two", "three"}) {
    session_.push_message(session::Role::kUser, text);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.inject();
    submit(c.typed);
    pump_until_idle();
    const TranscriptLine& last = app_->transcript.back();
    EXPECT_EQ(last.style, fg(Color::kRed));
    EXPECT_TRUE(last.text.starts_with("Error: agent task failed: task ")) << last.text;
    EXPECT_TRUE(last.text.ends_with(c.ending)) << last.text;
    EXPECT_EQ(status(), "error");
    provider_->on_request = nullptr;
    EXPECT_TRUE(loop_->stop_and_join(20s));
  }
}

// The status bar says how the last piece of work ended: a command that showed as running and
// then succeeded leaves "idle", not the "error" of the turn before it. One that answers at once
// never showed as running and leaves the status as it was.
TEST_F(AppLoopTest, SlowCommandThatSucceedsReplacesAnEarlierError) {
  provider_->enqueue(ScriptedAnswer{.request_error = llm::LlmError::http("boom")});
  start();
  submit(U"go");
  pump_until_idle();
  ASSERT_EQ(status(), "error");
  submit(U"/help");
  EXPECT_EQ(status(), "error");

  std::unique_lock busy(ctx_->session->mutex);
  submit(U"/tokens");
  ASSERT_TRUE(loop_->work().running()) << "the command waits for the session";
  busy.unlock();
  pump_until_idle();
  EXPECT_EQ(app_->transcript.back().style, fg(Color::kCyan));
  EXPECT_EQ(status(), "idle");
  EXPECT_TRUE(status_bar().starts_with("status: idle |")) << status_bar();
}

TEST_F(AppLoopTest, FailingAfterTurnHookIsShown) {
  const auto project = root() / "project";
  std::filesystem::create_directories(project / ".kavro");
  std::ofstream(project / ".kavro" / "hooks.toml")
      << "[[hooks]]\nevent = \"after_turn\"\ncommand = \"echo noisy; cat '" << held_hook().string()
      << "' >/dev/null; read line; exit 3\"\n";
  EXPECT_EQ(::mkfifo(held_hook().c_str(), 0600), 0);
  provider_->enqueue(ScriptedAnswer{}.text("hi").done());
  start({}, nullptr, project);
  support::set_terminal_reserved(true);
  const support::ScopeExit release_terminal([] { support::set_terminal_reserved(false); });
  submit(U"go");
  // The hook fails only once the answer has been shown: a hook that ends before the loop has
  // drained the turn's events has its error shown before the text that was still waiting.
  pump_until([&] { return status() == "idle"; }, "the answer");
  ASSERT_TRUE(end_held_hook()) << "the hook never waited";
  pump_until([&] { return app_->transcript.back().style == fg(Color::kRed); }, "the hook error");
  const std::string& shown = app_->transcript.back().text;
  EXPECT_TRUE(shown.starts_with("Error: ") && shown.find("exit Some(3)") != std::string::npos)
      << shown;
  EXPECT_EQ(app_->transcript[app_->transcript.size() - 2], (TranscriptLine{"hi", {}}));
  EXPECT_EQ(status(), "error");
}

// The status bar says "running" for as long as work runs, whatever ends arrive meanwhile from
// work that ran before: here the TurnDone of a turn that was cancelled after it had answered,
// drained only while the next slash command runs.
TEST_F(AppLoopTest, LateEndOfACancelledTurnLeavesTheRunningCommandShownRunning) {
  provider_->enqueue(ScriptedAnswer{}.text("hi").done());
  start();
  submit(U"go");
  // The turn lets go of the session once it has sent everything, TurnDone included; no pass has
  // drained it yet. Held from now on, the session keeps the next command waiting.
  std::unique_lock busy(ctx_->session->mutex, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!busy.try_lock()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the turn never let go";
    std::this_thread::sleep_for(1ms);
  }
  press(kCtrlC);
  press(ch(U'y'));
  submit(U"/tokens");
  ASSERT_TRUE(loop_->prepare_and_draw().has_value());
  ASSERT_TRUE(loop_->work().running()) << "the command waits for the session";
  EXPECT_TRUE(status_bar().starts_with("status: running |")) << status_bar();
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"hi", {}})) << "the late text is drained";

  busy.unlock();
  pump_until_idle();
  EXPECT_EQ(app_->transcript.back().style, fg(Color::kCyan));
  EXPECT_TRUE(status_bar().starts_with("status: idle |")) << status_bar();
}

// A turn's after-turn hooks that fail while the next turn runs show their error line, and the
// status bar keeps saying "running" until that next turn is over.
TEST_F(AppLoopTest, FailedAfterTurnHookLeavesTheNextTurnShownRunning) {
  const auto project = held_hook_project();
  provider_->enqueue(ScriptedAnswer{}.text("first").done());
  auto reached = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{.block_request = ScriptedAnswer::Block{reached, release}}
                         .text("second")
                         .done());
  start({}, nullptr, project);
  support::set_terminal_reserved(true);
  const support::ScopeExit release_terminal([] { support::set_terminal_reserved(false); });

  submit(U"one");
  pump_until([&] { return !loop_->work().running(); }, "the first answer");
  submit(U"two");  // waits for the session, which the first turn's hook holds
  ASSERT_TRUE(end_held_hook()) << "the hook never waited";
  pump_until([&] { return app_->transcript.back().style == fg(Color::kRed); }, "the hook error");
  EXPECT_NE(app_->transcript.back().text.find("exit Some(3)"), std::string::npos)
      << app_->transcript.back().text;
  ASSERT_TRUE(reached->wait_for(20s));
  ASSERT_TRUE(loop_->prepare_and_draw().has_value());
  EXPECT_TRUE(status_bar().starts_with("status: running |")) << status_bar();

  release->open();
  pump_until_idle();
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"second", {}}));
  EXPECT_TRUE(status_bar().starts_with("status: idle |")) << status_bar();

  // The second turn's hook waits on the pipe too: it ends here, so no process outlives the test.
  ASSERT_TRUE(end_held_hook()) << "the second turn's hook never waited";
  pump_until([&] { return app_->transcript.back().style == fg(Color::kRed); },
             "the second hook's error");
}

// A copy runs as a slash command does: a clipboard that is slow to answer (an X server under
// load) shows the copy as running and leaves the keys working; Ctrl+C stops the copy, and the
// interface is idle at once. The stopped copy's end shows only when it did something after all:
// a stop that came before the clipboard was taken leaves no trace, a copy that had taken it, or
// that failed, says so.
TEST_F(AppLoopTest, SlowCopyShowsRunningAndKeysStillAct) {
  start();
  auto release = std::make_shared<Signal>();
  auto copied = std::make_shared<std::string>();
  ctx_->clipboard = [release, copied](
                        std::string_view text,
                        std::stop_token) -> std::expected<void, clipboard::CopyError> {
    (void)release->wait_for(20s);
    *copied = std::string(text);
    return {};
  };
  app_->transcript.push_back({"reply", {}});

  press(ch(U'Y', KeyModifiers::kCtrl | KeyModifiers::kShift));
  ASSERT_TRUE(loop_->prepare_and_draw().has_value());
  EXPECT_TRUE(status_bar().starts_with("status: running |")) << status_bar();
  press(kCtrlC);
  EXPECT_EQ(app_->prompt, Prompt::kCancel) << "Ctrl+C acts while the copy waits";
  press(ch(U'n'));
  EXPECT_EQ(app_->prompt, Prompt::kNone);
  release->open();
  pump_until_idle();
  EXPECT_EQ(*copied, texts::ui_text("app_tagline") + "\nreply");
  EXPECT_EQ(status(), "copied " + std::to_string(copied->size()) + " chars to clipboard");

  using Written = std::expected<void, clipboard::CopyError>;
  struct Case {
    std::string name;
    // What the clipboard does once released, with the stop requested by then.
    std::function<Written(std::stop_token)> end;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"stopped before it took the clipboard",
       [](std::stop_token stop) -> Written {
         if (stop.stop_requested()) return std::unexpected(clipboard::CopyError::cancelled());
         return {};
       },
       "idle"},
      {"had taken it when the stop came", [](std::stop_token) -> Written { return {}; },
       "copied 5 chars to clipboard"},
      {"failed all the same",
       [](std::stop_token) -> Written {
         return std::unexpected(clipboard::CopyError(support::Error("late", {"no owner"})));
       },
       "copy failed: late: no owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->status = Status::error();
    release = std::make_shared<Signal>();
    ctx_->clipboard = [release, end = c.end](std::string_view, std::stop_token stop) {
      (void)release->wait_for(20s);
      return end(stop);
    };
    press(ch(U'l', KeyModifiers::kCtrl | KeyModifiers::kShift));
    ASSERT_TRUE(loop_->work().running());
    press(kCtrlC);
    press(ch(U'y'));
    EXPECT_FALSE(loop_->work().running());
    EXPECT_EQ(status(), "idle");
    // Nothing else runs: the next ring is the stopped copy's end.
    ctx_->wakeup->clear();
    release->open();
    ASSERT_TRUE(rung()) << "the stopped copy never ended";
    ASSERT_TRUE(loop_->prepare_and_draw().has_value());
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"reply", {}}))
        << "the reply is no answer the stop cut short";
  }
}

// A copy stopped while the X server stalls leaves no trace when the server then dies: the
// connection that breaks is one nobody waits for any more, and the status bar keeps what came
// after the stop. Against a real X server; skipped when Xvfb is not installed.
TEST_F(AppLoopTest, CopyStoppedWhileTheServerStallsStaysSilentWhenTheServerDies) {
  if (!testsupport::on_path("Xvfb")) {
    GTEST_SKIP() << "Xvfb is not installed; a copy to a stalled X server is not tried";
  }
  auto server = testsupport::Xvfb::start();
  ASSERT_TRUE(server) << "Xvfb did not start";
  std::optional<std::string> saved_display;
  if (const char* display = std::getenv("DISPLAY")) saved_display = display;
  const support::ScopeExit restore_display([&] {
    if (saved_display) {
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  });
  ::setenv("DISPLAY", server->display().c_str(), 1);
  start();
  ctx_->clipboard = clipboard::copy_to_clipboard;
  app_->transcript.push_back({"reply", {}});

  server->stall(true);
  press(ch(U'Y', KeyModifiers::kCtrl | KeyModifiers::kShift));
  ASSERT_TRUE(loop_->work().running()) << "the copy waits for the stalled server";
  press(kCtrlC);
  press(ch(U'y'));
  ASSERT_FALSE(loop_->work().running());
  // What came after the stop: a later turn that failed.
  app_->status = Status::error();
  // Nothing else runs: the next ring is the stopped copy's end.
  ctx_->wakeup->clear();
  server->kill();
  ASSERT_TRUE(rung()) << "the stopped copy never ended";
  ASSERT_TRUE(loop_->prepare_and_draw().has_value());
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(status_bar().starts_with("status: error |")) << status_bar();
  EXPECT_EQ(app_->transcript.back(), (TranscriptLine{"reply", {}}));
}

TEST_F(AppLoopTest, RunReadsTheTerminalUntilThePersonQuits) {
  start();
  // A quick command answers inside the key's handling, so the quit keys right behind it find
  // the interface idle.
  const std::string keys = "/help\r\x03\x03";
  ASSERT_EQ(::write(input_pipe_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  auto result = loop_->run();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(app_->transcript[1].text, "> /help");
  EXPECT_EQ(app_->transcript[2].text, slash_help_text());

  // End of input is an error of the terminal.
  ::close(std::exchange(input_pipe_[1], -1));
  start();
  auto ended = loop_->run();
  ASSERT_FALSE(ended.has_value());
}

// While nobody types the loop sleeps: it wakes for the cursor's blink (about twice a second), not
// even for that while the cursor is hidden, and at once for a resize. The bounds are upper
// bounds on passes over a measured stretch, so a slow machine cannot break them.
TEST_F(AppLoopTest, IdleLoopWakesOnlyForTheBlinkAndForAResize) {
  start();
  const auto blink = app_->last_blink;
  EXPECT_EQ(loop_->wait_time(blink), 530ms);
  EXPECT_EQ(loop_->wait_time(blink + 600ms), 0ms);
  app_->prompt = Prompt::kQuit;
  EXPECT_GT(loop_->wait_time(blink), 1h) << "a hidden cursor has no blink to wait for";
  app_->prompt = Prompt::kNone;

  run_in_background();
  std::this_thread::sleep_for(1500ms);
  const auto blinking = loop_->passes();
  end_run("\x03\x03");
  EXPECT_GE(blinking, 2U) << "the cursor blinks";
  EXPECT_LE(blinking, 4U) << "a pass for the first frame and one per 530 ms blink";

  // The quit prompt hides the cursor: one frame, then nothing until the resize.
  start();
  app_->prompt = Prompt::kQuit;
  run_in_background();
  ASSERT_TRUE(wait_for_passes([](std::uint64_t n) { return n >= 1; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(loop_->passes(), 1U);
  width_ = 120;
  ASSERT_EQ(::raise(SIGWINCH), 0);
  ASSERT_TRUE(wait_for_passes([](std::uint64_t n) { return n >= 2; }));
  ASSERT_TRUE(wait_for_passes([&](std::uint64_t) { return drawn_width_ == 120; }))
      << "the pass after the resize draws at the new size";
  end_run("y");
  EXPECT_EQ(loop_->passes(), 2U);
  EXPECT_EQ(terminal_->current().area().width, 120);
}

// The session is taken for a turn as the turn starts, so from the frame right after Enter until
// the answer arrives the status bar shows it taken, also while the model keeps the turn waiting.
TEST_F(AppLoopTest, EveryFrameOfATurnWaitingForTheModelShowsTheSessionAsTaken) {
  auto reached = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{.block_request = ScriptedAnswer::Block{reached, release}}
                         .text("answer")
                         .done());
  start();
  const std::string id = session_.id;
  run_in_background();
  ASSERT_TRUE(settle([](const Screen&) { return true; }));
  type_keys("hi\r");
  ASSERT_TRUE(reached->wait_for(20s));
  // Frames while the model is silent, the frame right after Enter among them.
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "> hi"); }));
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "> hi"); }));
  // Only the frames drawn before the model answers are the turn's waiting ones: once it has,
  // the turn may end and give the session back between the loop's reading of its events and its
  // drawing, so a frame can show the session free a moment before the answer it drew too.
  const std::size_t waiting = frames().size();
  release->open();
  ASSERT_TRUE(settle([&](const Screen& s) {
    return shows(s, "answer") && shows(s, "status: idle | session: " + id);
  })) << "the session shows again once the turn is over";
  end_run("\x03\x03");

  auto all = frames();
  all.push_back(terminal_->current().rows());
  const auto asked = std::ranges::find_if(all, [](const Screen& s) { return shows(s, "> hi"); });
  const auto answered =
      std::ranges::find_if(all, [](const Screen& s) { return shows(s, "answer"); });
  ASSERT_NE(asked, all.begin());
  EXPECT_TRUE(shows(*(asked - 1), "session: " + id)) << "idle before Enter";
  ASSERT_LT(asked, answered);
  ASSERT_LE(asked - all.begin(), static_cast<std::ptrdiff_t>(waiting));
  const auto released = all.begin() + static_cast<std::ptrdiff_t>(waiting);
  EXPECT_GE(released - asked, 2) << "two frames while the model is silent, the first perhaps the "
                                    "frame after Enter";
  for (auto frame = asked; frame != std::min(answered, released); ++frame) {
    EXPECT_TRUE(shows(*frame, "status: running | session: ? |"))
        << "frame " << (frame - asked) << " after Enter: " << frame->back();
  }
}

// Each thing that wakes the sleeping loop, one test each: without its ring the screen would keep
// showing the old state while the cursor is hidden, until a key is pressed. Each test first lets
// the loop settle asleep with the cursor hidden, then makes exactly one thing happen.

// A turn's event: text streamed while the turn still waits for more.
TEST_F(AppLoopTest, TurnEventWakesTheSleepingLoop) {
  auto asked = std::make_shared<Signal>();
  auto answer = std::make_shared<Signal>();
  auto streamed = std::make_shared<Signal>();
  auto rest = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{.block_request = ScriptedAnswer::Block{asked, answer}}
                         .text("Hel")
                         .block(streamed, rest)
                         .text("lo")
                         .done());
  start();
  run_in_background();
  type_keys("go\r");
  ASSERT_TRUE(asked->wait_for(20s));
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "> go"); }));
  const auto asleep = asleep_pass();
  answer->open();
  ASSERT_TRUE(streamed->wait_for(20s));
  ASSERT_TRUE(wakes_after(asleep)) << "the streamed text did not wake the loop";
  EXPECT_TRUE(settle([](const Screen& s) { return shows(s, "Hel"); }));
  rest->open();
  ASSERT_TRUE(
      settle([](const Screen& s) { return shows(s, "Hello") && shows(s, "status: idle"); }));
  end_run("\x03\x03");
}

// A turn that had to wait for the session (the previous turn's after-turn hooks or a stopped
// command held it) wakes the loop once it has it: whoever let go woke the loop too, and the frame
// drawn then may have found the session free for a moment.
TEST_F(AppLoopTest, TurnTakingTheSessionItWaitedForWakesTheSleepingLoop) {
  auto reached = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  provider_->enqueue(
      ScriptedAnswer{.block_request = ScriptedAnswer::Block{reached, release}}.text("late").done());
  start();
  run_in_background();
  std::unique_lock busy(ctx_->session->mutex);
  type_keys("go\r");
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "> go"); }));
  const auto asleep = asleep_pass();
  busy.unlock();  // rings nothing itself
  ASSERT_TRUE(reached->wait_for(20s));
  ASSERT_TRUE(wakes_after(asleep)) << "the turn taking the session did not wake the loop";
  EXPECT_TRUE(settle([](const Screen& s) { return shows(s, "status: running | session: ? |"); }));
  release->open();
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "late") && shows(s, "status: idle"); }));
  end_run("\x03\x03");
}

// The end of a turn that sent no event at all: its failure shows and the interface is idle.
TEST_F(AppLoopTest, EndOfATurnWakesTheSleepingLoop) {
  auto reached = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{.request_error = llm::LlmError::http("refused"),
                                    .block_request = ScriptedAnswer::Block{reached, release}});
  start();
  run_in_background();
  type_keys("go\r");
  ASSERT_TRUE(reached->wait_for(20s));
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "status: running"); }));
  const auto asleep = asleep_pass();
  release->open();
  ASSERT_TRUE(wakes_after(asleep)) << "the end of the turn did not wake the loop";
  EXPECT_TRUE(settle(
      [](const Screen& s) { return shows(s, "Error: LLM error") && shows(s, "status: error"); }));
  end_run("\x03\x03");
}

// The end of a turn's after-turn hooks, after its TurnDone: a failing hook shows even while the
// quit prompt hides the cursor (no blink wakes the loop then).
TEST_F(AppLoopTest, EndOfAfterTurnHooksWakesTheSleepingLoop) {
  const auto project = held_hook_project();
  provider_->enqueue(ScriptedAnswer{}.text("answered").done());
  start({}, nullptr, project);
  support::set_terminal_reserved(true);
  const support::ScopeExit release_terminal([] { support::set_terminal_reserved(false); });
  run_in_background();
  type_keys("go\r");
  ASSERT_TRUE(
      settle([](const Screen& s) { return shows(s, "answered") && shows(s, "status: idle"); }));
  type_keys("\x03");
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "Quit"); }));
  const auto asleep = asleep_pass();
  ASSERT_TRUE(end_held_hook()) << "the hook never waited";
  ASSERT_TRUE(wakes_after(asleep)) << "the end of the after-turn hooks did not wake the loop";
  end_run("y");
  ASSERT_GE(app_->transcript.size(), 2U);
  EXPECT_EQ(app_->transcript[app_->transcript.size() - 2], (TranscriptLine{"answered", {}}));
  EXPECT_EQ(app_->transcript.back().style, fg(Color::kRed));
  EXPECT_NE(app_->transcript.back().text.find("exit Some(3)"), std::string::npos)
      << app_->transcript.back().text;
}

// The end of a slash command that was shown as running (it waited for the session).
TEST_F(AppLoopTest, EndOfASlashCommandWakesTheSleepingLoop) {
  start();
  run_in_background();
  std::unique_lock busy(ctx_->session->mutex);
  type_keys("/tokens\r");
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "status: running"); }));
  const auto asleep = asleep_pass();
  busy.unlock();
  ASSERT_TRUE(wakes_after(asleep)) << "the end of the slash command did not wake the loop";
  EXPECT_TRUE(settle([](const Screen& s) { return shows(s, "status: idle"); }));
  end_run("\x03\x03");
  EXPECT_EQ(app_->transcript.back().style, fg(Color::kCyan));
}

// The end of a copy that was shown as running (the clipboard was slow to answer).
TEST_F(AppLoopTest, EndOfASlowCopyWakesTheSleepingLoop) {
  start();
  auto release = std::make_shared<Signal>();
  ctx_->clipboard = [release](std::string_view,
                              std::stop_token) -> std::expected<void, clipboard::CopyError> {
    (void)release->wait_for(20s);
    return {};
  };
  run_in_background();
  type_keys("/copy\r");
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "status: running"); }));
  const auto asleep = asleep_pass();
  release->open();
  ASSERT_TRUE(wakes_after(asleep)) << "the end of the copy did not wake the loop";
  EXPECT_TRUE(settle([](const Screen& s) { return shows(s, "status: copied "); }));
  end_run("\x03\x03");
}

// An approval request that reaches the gate while the loop sleeps.
TEST_F(AppLoopTest, ApprovalRequestWakesTheSleepingLoop) {
  // Holds each request back until the test lets it reach the gate.
  struct HeldApprover final : tools::Approver {
    explicit HeldApprover(tools::ApprovalGate gate) : inner(std::move(gate)) {}
    bool approve(std::string name, nlohmann::json args, std::stop_token stop) override {
      reached->open();
      if (!proceed->wait(stop)) return false;
      return inner.approve(std::move(name), std::move(args), stop);
    }
    tools::GateApprover inner;
    std::shared_ptr<Signal> reached = std::make_shared<Signal>();
    std::shared_ptr<Signal> proceed = std::make_shared<Signal>();
  };
  auto approver = std::make_shared<HeldApprover>(gate_);
  tools::ToolRegistry registry;
  registry.register_tool(std::make_unique<FakeTool>(
      "write", true,
      [](const nlohmann::json&,
         std::stop_token) -> std::expected<tools::ToolOutput, tools::ToolError> {
        return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"written"});
      }));
  provider_->enqueue(ScriptedAnswer{}.call(0, "w", "write", R"({"path":"a"})").done());
  provider_->enqueue(ScriptedAnswer{}.text("written-back").done());
  start(std::move(registry), approver);
  run_in_background();
  type_keys("go\r");
  ASSERT_TRUE(approver->reached->wait_for(20s));
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "[tool:write]"); }));
  const auto asleep = asleep_pass();
  approver->proceed->open();
  ASSERT_TRUE(wakes_after(asleep)) << "the approval request did not wake the loop";
  ASSERT_TRUE(settle([](const Screen& s) { return shows(s, "Tool approval"); }));
  type_keys("y");
  ASSERT_TRUE(
      settle([](const Screen& s) { return shows(s, "written-back") && shows(s, "status: idle"); }));
  end_run("\x03\x03");
  EXPECT_TRUE(shows({app_->transcript[app_->transcript.size() - 2].text}, "[tool:write:ok]"));
}

// Work submitted while the HTTP library still loads in the background. Starting a thread waits
// while a library is being mapped, so the loop must not start the work's thread itself then. The
// load is held inside the dynamic loader here (a FIFO opened as a library waits for its first
// bytes) and the keys still act: the work shows as running, Ctrl+C and y cancel it. Its thread
// starts once the load ends, and then does nothing: a prompt is never sent or stored, a command
// leaves model, session and store as they were. A fresh process each run, so each run has the
// first load.
TEST_F(AppLoopTest, WorkCancelledWhileTheHttpLibraryLoadsNeverRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&](const std::string& typed) -> std::string {
    const auto held = root() / "held-library.so";
    if (::mkfifo(held.c_str(), 0600) != 0) return "no FIFO";
    // A stored conversation for /clear and /session new to lose.
    session_.push_message(session::Role::kUser, "earlier");
    session_.push_assistant("answer");
    if (!store_->save(session_)) return "cannot store the session";
    const session::Session before = session_;
    provider_->enqueue(ScriptedAnswer{}.text("never").done());
    start();
    run_in_background();  // threads the test needs are started before the load is held
    if (!settle([](const Screen&) { return true; })) return "no first frame";

    llm::set_curl_load_hook_for_testing(
        [held] { (void)::dlopen(held.c_str(), RTLD_LAZY | RTLD_LOCAL); });
    llm::start_loading_curl_api();
    // The write end opens once the loader has opened the read end, inside the dynamic loader,
    // which then waits for the library's bytes until the writer is gone.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
      writer = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) std::this_thread::sleep_for(1ms);
    }
    if (writer < 0) return "the load never reached the dynamic loader";

    const auto keys = [this](std::string_view k) {
      return ::write(input_pipe_[1], k.data(), k.size()) == static_cast<ssize_t>(k.size());
    };
    const std::string quoted = "> " + typed;
    const bool running = keys(typed + "\r") && settle([&](const Screen& s) {
                           return shows(s, quoted) && shows(s, "status: running");
                         });
    const bool cancelled =
        running && keys("\x03") && settle([](const Screen& s) { return shows(s, "Cancel"); }) &&
        keys("y") && settle([](const Screen& s) { return shows(s, "status: idle"); });
    ::close(writer);  // the load goes on, and the stopped work's thread starts after it
    if (!running) return "the work stopped the keys while the library loaded";
    if (!cancelled) return "the cancel did not act while the library loaded";
    if (!keys("\x03\x03")) return "no quit keys";
    runner_.join();
    if (!run_result_) return run_result_.error().message();
    if (!loop_->stop_and_join(20s)) return "the stopped work never ended";
    if (!provider_->requests().empty()) return "the stopped work asked the model";
    if (app_->transcript.back().text != quoted) return "left: " + app_->transcript.back().text;
    if (model_->get() != "test-model") return "the model became " + model_->get();
    if (ctx_->session->session != before) return "the session changed";
    const auto stored = store_->list_recent(10);
    if (!stored) return stored.error().message();
    if (*stored != std::vector{before}) return "the store changed";
    return "";
  };
  for (const std::string typed : {"hi", "/model other", "/clear", "/session new"}) {
    SCOPED_TRACE(typed);
    EXPECT_EXIT(
        {
          const std::string failure = run(typed);
          std::fputs(failure.c_str(), stderr);
          std::filesystem::remove_all(root());
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kavro::tui
