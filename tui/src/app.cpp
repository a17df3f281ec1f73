// The App's starting state and the geometry of the input box.
#include "kavro/tui/app.hpp"

#include <algorithm>
#include <utility>

#include "input_view.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/shown_text.hpp"

namespace kavro::tui {

// The transcript starts with one line, the cyan tagline, and blink timing starts from `now`.
App::App(std::chrono::steady_clock::time_point now)
    : transcript{{texts::ui_text("app_tagline"), term::Style{}.with_fg(term::Color::kCyan)}},
      last_blink(now) {}

namespace {

// What the modes are chosen from.
struct ModeFacts {
  // Facts are read from the App and the caller; only `prompt` tells the two confirm prompts apart.
  Prompt prompt;
  bool approval;
  bool running;
  bool popup;
};

// Whether `mode` holds. A mode without its case here does not compile (-Werror=switch).
bool holds(Mode mode, const ModeFacts& facts) {
  switch (mode) {
    case Mode::kCancelPrompt:
      return facts.prompt == Prompt::kCancel;
    case Mode::kQuitPrompt:
      return facts.prompt == Prompt::kQuit;
    case Mode::kApproval:
      return facts.approval;
    case Mode::kRunning:
      return facts.running;
    case Mode::kPopup:
      return facts.popup;
    case Mode::kIdle:
      return true;
  }
  return true;
}

// The first mode that holds, tried in the order the enum declares them: the order is written
// once, there, and kIdle, which always holds, ends it.
Mode first_mode(const ModeFacts& facts) {
  // The loop runs over the underlying values from kCancelPrompt up to kIdle, excluded, so it
  // relies on kCancelPrompt being declared first and kIdle last; a mode declared outside that span
  // would never be chosen.
  for (auto m = std::to_underlying(Mode::kCancelPrompt); m < std::to_underlying(Mode::kIdle); ++m) {
    if (holds(static_cast<Mode>(m), facts)) return static_cast<Mode>(m);
  }
  return Mode::kIdle;
}

}  // namespace

Mode App::mode(bool running, bool has_candidates) const {
  // The command popup counts only while there are candidates and the user has not dismissed it.
  return first_mode({.prompt = prompt,
                     .approval = pending_approval.has_value(),
                     .running = running,
                     .popup = has_candidates && !popup_dismissed});
}

// A pending approval wins only once `approval_seen`; until then it is treated as absent, so the
// next mode that holds (a prompt, running, the popup or idle) shows instead.
Mode App::top_mode(bool running, bool has_candidates, bool approval_seen) const {
  if (pending_approval && approval_seen) return Mode::kApproval;
  return first_mode({.prompt = prompt,
                     .approval = false,
                     .running = running,
                     .popup = has_candidates && !popup_dismissed});
}

std::string Status::text(bool running) const {
  // A running turn hides every other status, an error or a copy result included; `detail` fills
  // the error or count placeholder.
  if (running) return texts::ui_text("tui_status_running");
  switch (kind) {
    case Kind::kIdle:
      return texts::ui_text("tui_status_idle");
    case Kind::kError:
      return texts::ui_text("tui_status_error");
    case Kind::kCopyNothing:
      return texts::ui_text("tui_copy_nothing");
    case Kind::kCopyFailed:
      return texts::ui_text_args("tui_copy_failed", {{"error", detail}});
    case Kind::kCopyOk:
      return texts::ui_text_args("tui_copy_ok", {{"count", detail}});
  }
  return {};
}

std::vector<term::Line> input_lines(std::string_view text) {
  // Always at least one line: "" gives one empty line and "a\n" gives "a" then "". When no line
  // feed is left, `lf - start` is huge, so substr takes the rest.
  std::vector<term::Line> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    lines.emplace_back(std::string(text.substr(start, lf - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

term::Text input_text(std::string_view text) { return term::Text(input_lines(text)); }

std::uint16_t App::input_height(std::string_view text) {
  // The box's lines plus its two borders, between 3 and 10 rows: no line feed gives 3, eight or
  // more give 10, and the rest scrolls by input_view.
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(lines + 2, 3, 10));
}

InputView input_view(std::string_view text, std::size_t cursor, std::size_t inner_width,
                     std::size_t inner_height) {
  InputView view;
  // A cursor past the end counts as the end. The view scrolls just far enough that the cursor sits
  // on the last inner row or column: row 9 in an inner height of 8 gives top 2. A zero size never
  // scrolls.
  const std::string_view prefix = text.substr(0, std::min(cursor, text.size()));
  const std::size_t last_lf = prefix.rfind('\n');
  view.row = static_cast<std::size_t>(std::ranges::count(prefix, '\n'));
  view.col = shown_columns(last_lf == std::string_view::npos ? prefix : prefix.substr(last_lf + 1));
  if (inner_height > 0 && view.row >= inner_height) view.top = view.row - (inner_height - 1);
  if (inner_width > 0 && view.col >= inner_width) view.left = view.col - (inner_width - 1);
  return view;
}

term::Position App::cursor_position(std::string_view text, std::size_t cursor, term::Rect area) {
  // Empty input puts the cursor at the inner top-left corner.
  if (text.empty())
    return term::Position{static_cast<std::uint16_t>(area.x + 1u),
                          static_cast<std::uint16_t>(area.y + 1u)};
  const std::size_t inner_width = area.width >= 2 ? area.width - 2u : 0u;
  const std::size_t inner_height = area.height >= 2 ? area.height - 2u : 0u;
  const InputView view = input_view(text, cursor, inner_width, inner_height);
  const std::size_t col = view.col - view.left;
  const std::size_t row = view.row - view.top;
  // The cursor is clamped to the last inner column and row, so even a box too small to scroll
  // keeps it off the right and bottom borders.
  const std::size_t max_x = std::size_t{area.x} + inner_width;  // x + width - 2
  const std::size_t max_y = std::size_t{area.y} + inner_height;
  return term::Position{static_cast<std::uint16_t>(std::min(area.x + 1 + col, max_x)),
                        static_cast<std::uint16_t>(std::min(area.y + 1 + row, max_y))};
}

}  // namespace kavro::tui
