// Everything the full-screen interface runs beside its event loop, in one owner: the running
// turn, turns that reported their end and still run their after-turn hooks, the running slash
// command or clipboard copy, and turns and commands that were stopped but have not unwound yet.
//
// Ends are seen in one place: collect() hands over, in one list, each piece of work that has
// finished since the last call and whose outcome is to be shown; the loop calls it once a pass
// and right after a command or copy it started has had its moment to answer. A stopped turn and
// a turn whose Error event was already shown end quietly: they are reaped, never reported. A
// stopped command or copy ends quietly when the stop kept it from changing anything; when it
// changed something all the same, its end is reported like any other, so what the screen says
// is what happened.
//
// Ownership and threads: the event loop owns this object and is the only thread that calls it.
// Each piece of work runs on a thread of its own with its own shares of what it uses (the agent,
// the session and the store; a copy, its text and the clipboard writer), and rings `wake`
// (given at construction) from that thread whenever a sleeping loop has something new to show:
// each event of the running turn, a turn taking a session it had to wait for, and the end of
// every piece of work (once collect() can see it). Starting work never waits (see
// BackgroundTask). Destroying this object stops nothing: call stop_and_join first when what the
// work uses is about to go away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavro/clipboard/clipboard.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/support/error_chain.hpp"
#include "kavro/tui/app_context.hpp"
#include "kavro/tui/slash_command.hpp"
#include "kavro/tui/slash_executor.hpp"
#include "kavro/tui/turn_task.hpp"

namespace kavro::tui {

class SlashTask;

// What a slash command's or a copy's thread hands back.
struct SlashResult {
  // The command's outcome: SlashError::cancelled() when a stop kept it from changing anything
  // (it never took the session, or saw the stop as soon as it held it). None for a copy, and
  // when an exception escaped the command.
  std::optional<std::expected<SlashOutcome, SlashError>> outcome;
  // The command worked on copies of the token counters; these are their values afterwards.
  TokenTotals totals;
  std::optional<llm::TokenUsage> last_usage;
  // What an exception that escaped the command or copy said.
  std::optional<std::string> panic;
  // A clipboard copy's end: the number of characters copied, or why the clipboard was left as
  // it was (CopyError::cancelled() when a stop came before the copy took it). Set only for a
  // copy, which has no outcome of its own.
  std::optional<std::expected<std::size_t, clipboard::CopyError>> copied;

  // A stop kept the work from changing anything: there is nothing to show.
  [[nodiscard]] bool cancelled() const;
};

// The running turn finished before it reported TurnDone or Error (it failed, panicked or was
// cancelled on its own).
struct TurnEnded {
  std::uint64_t task = 0;
  TurnOutput output;
};
// A turn that had reported TurnDone finished its after-turn hooks.
struct AfterTurnEnded {
  std::uint64_t task = 0;
  TurnOutput output;
};
// The running slash command, or clipboard copy, finished.
struct CommandEnded {
  std::uint64_t task = 0;
  SlashResult result;
  // The loop showed the command as running (it did not answer at once).
  bool shown_running = false;
};
using WorkEnd = std::variant<TurnEnded, AfterTurnEnded, CommandEnded>;

// The points of a slash command's thread at which a test can hold it (see
// set_command_hook_for_testing).
enum class CommandPoint {
  kHoldsSession,  // it holds the session and has not looked at the stop yet
  kBegun,         // it saw no stop and counts as begun; the command itself has not run yet
};
// Test-only: `hook` is called on the thread of each slash command started from now on, at each
// CommandPoint, so a test can make a stop come before or after the command began. Only tests
// call this: no input, setting or environment variable reaches it, and without it (an empty
// hook, the default) nothing is called.
void set_command_hook_for_testing(std::function<void(CommandPoint)> hook);

class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<void()> wake);
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // ---- turns ----
  // Spawns the turn for `prompt` with a fresh event channel, whose receiving end replaces
  // `ctx.events` (and rings `wake` on each event), so nothing an earlier turn still sends
  // reaches this one. A free session is taken here, so the next frame already shows it taken.
  // A turn still held goes on as a finishing one.
  void start_turn(AppContext& ctx, std::string prompt);
  // The turn reported TurnDone: it goes on with its after-turn hooks, whose end is collected.
  void turn_reported_done();
  // The turn reported an Error, which is already shown: its own end is not reported.
  void turn_reported_error();
  // Asks the turn to stop (it unwinds at its next wait; what it saved stays saved); its end is
  // not reported. False when no turn ran.
  bool stop_turn();

  // ---- slash commands and clipboard copies ----
  // Spawns `command` with the session held for the whole command (it waits while a turn, or a
  // finishing turn's hooks, hold it).
  void start_command(SlashCommand command, const AppContext& ctx, TokenTotals totals,
                     std::optional<llm::TokenUsage> last_usage);
  // Spawns a copy of `text` to the clipboard through `write`, as a command: an X server that is
  // slow to answer holds this thread (up to the clipboard's own time limit), not the loop's.
  void start_copy(std::string text, clipboard::ClipboardWriter write);
  // Waits at most `limit` for the command or copy just started. One that has not finished by
  // then shows as running (running() is true) until its end is collected.
  void wait_briefly_for_command(std::chrono::milliseconds limit);
  // Asks the running command or copy to stop.
  enum class CommandStop {
    kNone,     // nothing ran
    kStopped,  // it has not begun to change anything: the interface is free at once
    kRunsOn,   // it had begun: it stays the running command until its end
  };
  // kStopped: a command then changes nothing, and its end is not reported; a copy looks at the
  // stop only before it takes the clipboard, so its end is reported when it copied or failed
  // all the same. kRunsOn: a command that holds the session and has begun goes on: a stop
  // reaches only its model call (/compact), and a store step runs to its end. Its end,
  // cancelled, answered or failed, is collected as any other.
  CommandStop stop_command();

  // Whether the interface is busy: a turn runs that has not reported its end (nor been stopped),
  // or a command or copy that shows as running (App::mode and the status bar take it).
  [[nodiscard]] bool running() const;

  // ---- ends ----
  // The ends seen since the last call, in this order: the running turn, finishing turns,
  // stopped copies that copied or failed after all, the running command. Finished stopped work
  // that changed nothing is dropped.
  [[nodiscard]] std::vector<WorkEnd> collect();
  // Stops everything that still runs and waits for each piece at most until `limit` has
  // passed, so that what they use can be destroyed afterwards. False when something did not
  // end in time.
  bool stop_and_join(std::chrono::milliseconds limit);

 private:
  [[nodiscard]] std::optional<CommandEnded> take_command();

  std::function<void()> wake_;
  std::shared_ptr<TurnTask> turn_;
  std::vector<std::shared_ptr<TurnTask>> finishing_turns_;
  std::vector<std::shared_ptr<TurnTask>> quiet_turns_;
  std::shared_ptr<SlashTask> command_;
  std::vector<std::shared_ptr<SlashTask>> stopped_commands_;
};

}  // namespace kavro::tui
