// The whole state of the full-screen interface: the chat transcript, the multi-line input editor
// with its cursor and history, the status, the approval request on screen, the open prompt, the
// token counters and the chat pane's scroll position. The work that runs beside it (turns, slash
// commands, clipboard copies) is owned by the event loop's BackgroundWork, which alone knows
// whether something runs: the loop hands that to the calls that depend on it (the mode, the
// status word, drawing). The model and provider names are
// read from their cells in the context when drawn.
//
// Ownership and threads: the event loop owns the App for the whole run and is the only code that
// touches it, on its own thread; the turn task never sees it (it reports through the event
// channel). Drawing reads it and brings `scroll`/`follow` into line with the transcript.
//
// What the keys do and which popup is drawn follow from mode(), one value computed from the
// fields in one place.
//
// Editor invariants: `cursor` is a byte index on a character boundary of `input`, at most its
// length; every operation below keeps that (and works at min(cursor, length) should a caller
// leave it past the end). `history` holds at most 200 entries; `history_index`, when set, is a
// valid index into it, and `history_draft` is set only while browsing. No operation fails: one
// that has nothing to do (Backspace at the start, Up with no history) changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/clipboard/clipboard.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/support/error_chain.hpp"
#include "kavro/term/buffer.hpp"
#include "kavro/term/rect.hpp"
#include "kavro/term/terminal.hpp"
#include "kavro/term/text.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/slash_command.hpp"
#include "kavro/tui/transcript.hpp"

namespace kavro::tui {

struct AppContext;

// The approval request shown in the approval popup: the gate's copy of its pending request,
// without the reply channel, which stays in the gate.
using PendingApproval = tools::ApprovalRequest;

// What the status bar says once the work has ended: how the last piece of work ended (idle for
// a success), or the outcome of a copy. While a turn or a slash command runs the bar says
// "running" instead; that is drawn from the loop's BackgroundWork, never stored, so no end that
// arrives late can make the bar contradict what runs. Kept as what happened, not as text, and
// translated when drawn, so a language switch shows on the next frame.
struct Status {
  enum class Kind { kIdle, kError, kCopyNothing, kCopyFailed, kCopyOk };
  Kind kind = Kind::kIdle;
  // kCopyFailed: the clipboard's error text; kCopyOk: the number of characters copied.
  std::string detail;

  [[nodiscard]] static Status idle() { return {}; }
  [[nodiscard]] static Status error() { return {Kind::kError, {}}; }
  // The outcome of a copy: the number of characters copied, or why it failed.
  [[nodiscard]] static Status copied(
      const std::expected<std::size_t, clipboard::CopyError>& copied);
  // The status word in the current language: "running" while `running`, else this outcome.
  [[nodiscard]] std::string text(bool running) const;
  friend bool operator==(const Status&, const Status&) = default;
};

// The command candidates of one pass: entries of kSlashCommands, in table order.
using CommandCandidates = std::span<const SlashCommandInfo* const>;

// The yes/no prompt on screen, if any. Only one can be open: the quit prompt opens while nothing
// runs, the cancel prompt only while something does, and each takes every key but Ctrl+C.
enum class Prompt { kNone, kQuit, kCancel };

// What the keys act on now. Several can hold at once (an approval can arrive while the cancel
// prompt is open, and shows during a running turn); the mode is the first that holds in the
// order declared here (App::mode), so a new mode goes in at its place in that order; kIdle,
// which always holds, stays last. Each mode has one key table, with its own Ctrl+C, and draws its
// own input title and popup.
//
// One exception, App::top_mode: an approval request that arrives while a prompt is open is drawn
// over the prompt and answers Ctrl+C, so a tool never waits behind a popup that hides it; the
// prompt keeps every other key.
enum class Mode {
  kCancelPrompt,  // the cancel prompt is open
  kQuitPrompt,    // the quit prompt is open
  kApproval,      // an approval request is shown
  kRunning,       // a turn or a slash command runs: keys are held
  kPopup,         // the command popup is shown
  kIdle,          // editing
};

struct App {
  // The state the full-screen interface starts with: the tagline as the only transcript line
  // and the idle status.
  explicit App(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::vector<std::string> history;  // oldest first
  std::optional<std::size_t> history_index;
  std::optional<std::string> history_draft;
  Transcript transcript;
  std::string input;  // may hold line feeds
  std::size_t cursor = 0;
  Status status;
  std::optional<PendingApproval> pending_approval;
  Prompt prompt = Prompt::kNone;
  std::chrono::steady_clock::time_point last_blink;
  std::size_t command_selected = 0;
  std::uint32_t total_input_tokens = 0;  // saturating
  std::uint32_t total_output_tokens = 0;
  std::optional<llm::TokenUsage> last_usage;
  // Chat pane offset in rows from the top, used while `follow` is off. 32 bits: a long session
  // must not wrap around to the top.
  std::uint32_t scroll = 0;
  bool follow = true;
  bool cursor_visible = true;
  bool popup_dismissed = false;

  // The mode, given whether a turn or a slash command runs (the loop's BackgroundWork knows) and
  // whether this pass has command candidates.
  [[nodiscard]] Mode mode(bool running, bool has_candidates) const;
  // The mode whose popup is drawn and which Ctrl+C acts on: the mode, except that a shown
  // approval comes before the prompts. `approval_seen` false: the approval popup has not been
  // drawn yet, so for this key it is not there.
  [[nodiscard]] Mode top_mode(bool running, bool has_candidates, bool approval_seen = true) const;

  // ---- editing (each clears popup_dismissed and ends history browsing when it edits) ----
  // Inserts `c` at the cursor; the event loop never passes control characters.
  void insert_char(char32_t c);
  void insert_newline();
  void backspace();
  void delete_char();
  // Inserts `text` with CR LF and lone CR turned into LF; nothing else is filtered.
  void paste(std::string_view text);
  // Replaces the input with the entry's command, followed by a space for the commands that
  // take an argument; the cursor goes to the end.
  void complete_command(const SlashCommandInfo& entry);

  // ---- history ----
  // Up: the newest entry when not browsing (saving `current` as the draft), then older ones;
  // nothing at the oldest or with an empty history.
  [[nodiscard]] std::optional<std::string> history_prev(std::string_view current);
  // Down: newer entries; past the newest, browsing ends and the draft comes back ("" without
  // one); nothing when not browsing.
  [[nodiscard]] std::optional<std::string> history_next();
  void reset_history_browse();
  // Stores a submitted input unless it is blank or repeats the newest entry; at most 200 kept.
  void push_history(std::string text);

  // ---- input box geometry ----
  // The box's height for `text`: its lines plus the two borders, from 3 to 10.
  [[nodiscard]] static std::uint16_t input_height(std::string_view text);
  // Where the terminal cursor goes for `cursor` in `text`, inside the box `area` (borders
  // included). A line wider than the box, or more lines than it holds, scroll so that the
  // cursor stays inside the box; drawing scrolls the text the same way.
  [[nodiscard]] static term::Position cursor_position(std::string_view text, std::size_t cursor,
                                                      term::Rect area);

  // ---- turns ----
  // The App's side of starting a turn: no earlier outcome left for the frames after it, the empty
  // line the answer streams into, the chat pane following. The loop's BackgroundWork starts the
  // turn itself.
  void show_turn_started();
  // Idle again after a cancelled turn: an empty answer line goes, a partial answer gets the
  // cancelled marker; a last line that is not plain stays as it is.
  void finish_cancelled_turn();
  // What a copy puts on the clipboard: the whole transcript (`last` false) or the last reply.
  // Nothing when there is no reply to copy. The loop copies it as it runs slash commands.
  [[nodiscard]] std::optional<std::string> copy_text(bool last) const;

  // ---- drawing ----
  // True when nothing but the blink phase keeps the input cursor from being shown: no turn,
  // no approval, no prompt. While false the blink cannot be seen.
  [[nodiscard]] bool cursor_blinks(bool running) const {
    // The popup leaves the cursor shown: idle and popup are one mode here.
    return mode(running, /*has_candidates=*/false) == Mode::kIdle;
  }
  // Paints one frame (which covers the whole terminal) and sets the frame's cursor position
  // when the cursor is to be shown; `running` as for mode(). Changes only `scroll` and `follow`.
  void draw(term::Frame& frame, const AppContext& ctx, CommandCandidates candidates, bool running);

 private:
  void begin_edit();
};

// The input as lines of the input box: split at every line feed (a trailing one gives a last,
// empty line); an empty text gives one empty line.
[[nodiscard]] std::vector<term::Line> input_lines(std::string_view text);
[[nodiscard]] term::Text input_text(std::string_view text);

}  // namespace kavro::tui
