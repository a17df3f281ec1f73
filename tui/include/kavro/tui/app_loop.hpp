// The full-screen interface's event loop. Each pass collects the work that has ended (a turn,
// a turn's after-turn hooks, a slash command, a clipboard copy), moves the waiting agent events
// into the transcript, picks up a pending approval request, advances the cursor blink, draws
// one frame and then waits for one key or paste, which it handles.
//
// Keys: one key table per mode (App::mode), each row naming its keys and its action; a key no
// row names is ignored. Every table also says what Ctrl+C does in its mode, and Ctrl+C goes to
// the mode of the popup on top (App::top_mode).
//
// Waiting: the loop sleeps until a key arrives or the context's AppWakeup rings, which each
// event of the running turn, a turn taking a session it had to wait for, the end of a turn, of
// a turn's after-turn hooks or of a slash command or copy (see BackgroundWork), the approval gate
// (a new request) and SIGWINCH (while `run` runs) all do; or until the cursor's next blink is due,
// but only while the cursor can be shown. So an idle interface wakes about twice a second, and not
// at all while a prompt, a popup or a turn hides the cursor. Each of these wakes has a test that
// fails without it (app_loop_test.cpp).
//
// Nothing the loop starts can freeze it: a prompt's turn runs on a thread of its own, and so
// do a slash command (a /compact waiting for the model, or a command that first has to wait
// for the previous turn's after-turn hooks to let go of the session) and a clipboard copy (an
// X server slow to answer). The loop waits at most 50 ms for a command or copy to answer, so
// that a quick one never shows as running; while anything runs only Ctrl+C, the cancel
// prompt's keys and the answer keys of a shown approval act. Keys typed before an approval
// popup was first drawn never answer it: the person could not have seen it.
//
// The status bar says "running" while BackgroundWork::running(); the App's `status` holds only
// how the last work ended (an error, a copy's outcome), shown once nothing runs.
//
// Ownership and threads: the loop borrows the App, the context, the terminal and its input for
// its whole life and runs on one thread. It owns the BackgroundWork, where every turn and slash
// command it starts lives until its end is collected; their threads share only the context's
// handles with it (and ring its AppWakeup, which they keep alive). Constructing the loop gives
// the context a wakeup if it has none and points the gate and `input` at it (each turn points
// its own event channel at it); destroying it unhooks the gate and `input`, and stops nothing:
// run_tui calls stop_and_join first, after the terminal is restored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kavro/support/error_chain.hpp"
#include "kavro/term/event.hpp"
#include "kavro/term/event_source.hpp"
#include "kavro/term/terminal.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/app_context.hpp"
#include "kavro/tui/background_work.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {

class AppLoop {
 public:
  AppLoop(App& app, AppContext& ctx, term::Terminal& terminal, term::EventSource& input);
  ~AppLoop();
  AppLoop(const AppLoop&) = delete;
  AppLoop& operator=(const AppLoop&) = delete;

  // Runs passes until the person quits or a slash command asks to leave (success), or until
  // drawing, the terminal or a slash command fails (that error, nothing written to the
  // transcript for it).
  [[nodiscard]] std::expected<void, support::Error> run();

  // The pieces of a pass, for tests that drive the loop one step at a time.
  // Collect, drain, approval, blink, candidates and draw.
  [[nodiscard]] std::expected<void, support::Error> prepare_and_draw();
  enum class Next { kContinue, kQuit };
  // Handles one event read from the terminal. `stale`: it was typed before the approval popup
  // now on screen was first drawn, so it cannot answer it.
  [[nodiscard]] std::expected<Next, support::Error> handle(const term::Event& event,
                                                           bool stale = false);
  // How many passes `run` has begun (any thread may read it): lets a test see the loop sleep.
  [[nodiscard]] std::uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  // How long the wait after a pass drawn at `now` may last.
  [[nodiscard]] std::chrono::milliseconds wait_time(
      std::chrono::steady_clock::time_point now) const;
  // The turns and slash commands the loop started that have not ended yet.
  [[nodiscard]] const BackgroundWork& work() const { return work_; }

  // Stops whatever still runs (see BackgroundWork::stop_and_join) and waits for each at most
  // `limit`, so that what they use can be destroyed afterwards. Returns false when something did
  // not end in time.
  bool stop_and_join(std::chrono::milliseconds limit);

 private:
  using Handled = std::expected<Next, support::Error>;
  // One row of a mode's key table: the keys it names and what they do.
  using KeyAction = Handled (*)(AppLoop&, const term::KeyEvent&);
  struct KeyRow {
    bool (*keys)(const term::KeyEvent&);
    KeyAction action;
  };
  // A mode's key table.
  struct ModeKeys {
    KeyAction ctrl_c;
    std::span<const KeyRow> rows;
  };
  [[nodiscard]] static ModeKeys keys_of(Mode mode);
  template <auto act>
  static Handled go_on(AppLoop& loop, const term::KeyEvent& key);
  Handled handle_with(std::span<const KeyRow> table, const term::KeyEvent& key);

  void collect();
  void show_turn_failure(const TurnOutput& output, std::uint64_t task);
  void show_command_end(CommandEnded ended);
  void drain_events();
  void pick_up_approval();
  Handled handle_key(const term::KeyEvent& key, bool stale);
  Handled submit();
  enum class Answer { kDeny, kApprove, kApproveAlways };
  void answer_approval(Answer answer);
  void cancel();
  // Copies the whole transcript or the last reply as a command runs (see settle_command).
  void start_copy(bool last);
  // Lets the command or copy just started answer at once (most do), and shows its end then;
  // one that takes longer shows as running.
  void settle_command();

  App& app_;
  AppContext& ctx_;
  term::Terminal& terminal_;
  term::EventSource& input_;
  BackgroundWork work_;
  std::vector<const SlashCommandInfo*> candidates_;
  // The approval popup was picked up this pass and has not been drawn yet.
  bool approval_undrawn_ = false;
  // A slash command asked to leave, or failed: the loop ends after the pass.
  std::optional<std::expected<void, support::Error>> ending_;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace kavro::tui
