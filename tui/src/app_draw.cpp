// One frame of the full-screen interface: chat pane with its scrollbar, command popup, input
// box, status bar and at most one modal popup, painted in that order.
//
// Only the rows on screen are drawn; the transcript keeps its wrapping between frames, so a
// keystroke costs the same however long the conversation is. Every text that came from outside
// goes through shown_text, so nothing drawn can drive the terminal.
#include <algorithm>
#include <limits>
#include <mutex>

#include "draw_parts.hpp"
#include "input_view.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/term/block.hpp"
#include "kavro/term/clear.hpp"
#include "kavro/term/layout.hpp"
#include "kavro/term/list.hpp"
#include "kavro/term/paragraph.hpp"
#include "kavro/term/scrollbar.hpp"
#include "kavro/term/width.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/app_context.hpp"
#include "kavro/tui/shown_text.hpp"

namespace kavro::tui {
namespace {

using term::Color;
using term::Modifier;
using term::Rect;
using term::Style;

constexpr std::size_t kPopupRows = 6;
constexpr std::size_t kCommandColumn = 18;

std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The cells of `shown` (text without controls) from column `left` on; half of a wide character
// cut by the left edge shows as a blank.
std::string from_column(std::string_view shown, std::size_t left) {
  if (left == 0) return std::string(shown);
  std::size_t column = 0;
  std::size_t pos = 0;
  while (pos < shown.size() && column < left) {
    column += static_cast<std::size_t>(term::char_width(support::decode_utf8(shown, pos)));
  }
  std::string out(column > left ? column - left : 0, ' ');
  out.append(shown.substr(pos));
  return out;
}

}  // namespace

std::string chat_title(const AppContext& ctx) {
  const std::string cwd = ctx.config ? support::to_utf8_lossy(ctx.config->cwd.native()) : "";
  // Read from the cells each frame: a /model or /provider shows on the next frame.
  const std::string model = ctx.model_lock ? ctx.model_lock->get() : std::string();
  const std::string provider = ctx.agent ? ctx.agent->provider_name() : std::string();
  return shown_text(texts::ui_text_args("tui_chat_title",
                                        {{"provider", provider}, {"model", model}, {"cwd", cwd}}));
}

void draw_chat(App& app, const AppContext& ctx, Rect area, term::Buffer& buf) {
  const std::size_t visible = area.height >= 2 ? area.height - 2u : 0u;
  const std::size_t limit = transcript_row_limit(area.width >= 2 ? area.width - 2u : 0u);
  const std::size_t total = app.transcript.row_count(limit);
  const std::uint32_t largest = clamp_u32(total > visible ? total - visible : 0);
  if (app.follow) {
    app.scroll = largest;
  } else {
    app.follow = app.scroll >= largest;
    app.scroll = std::min(app.scroll, largest);
  }

  term::Block{}.with_title(term::Line(chat_title(ctx))).render(area, buf);
  const Rect inner = term::Block::inner(area);
  if (!inner.empty()) {
    std::uint16_t y = inner.y;
    for (const TranscriptRow& row : app.transcript.rows(limit, app.scroll, inner.height)) {
      buf.set_stringn(inner.x, y++, shown_text(row.text, limit), inner.width, row.line->style);
    }
  }

  if (total > visible && area.height > 2) {
    const Rect bar{area.x, static_cast<std::uint16_t>(area.y + 1), area.width,
                   static_cast<std::uint16_t>(area.height - 2)};
    term::Scrollbar{}.render(bar, buf, {clamp_u32(total), app.scroll, clamp_u32(visible)});
  }
}

term::Line command_popup_row(std::size_t index, const SlashCommandInfo& info,
                             std::size_t selected) {
  const Style style =
      index == selected ? Style{}.with_fg(Color::kBlack).with_bg(Color::kCyan).add(Modifier::kBold)
                        : Style{}.with_fg(Color::kGray);
  std::string command(info.command);
  if (command.size() < kCommandColumn) command.append(kCommandColumn - command.size(), ' ');
  return term::Line(
      std::vector<term::Span>{term::Span(std::move(command), style),
                              term::Span(texts::ui_text(info.description_key), style)});
}

void render_commands_popup(term::Buffer& buf, Rect area, CommandCandidates candidates,
                           std::size_t selected) {
  term::Clear{}.render(area, buf);
  // The list follows the selection, so the highlighted row is always one the user can see.
  const std::size_t shown = std::min<std::size_t>(term::Block::inner(area).height, kPopupRows);
  const std::size_t last = std::min(selected, candidates.empty() ? 0 : candidates.size() - 1);
  const std::size_t first = shown > 0 && last >= shown ? last - shown + 1 : 0;
  term::List list;
  for (std::size_t i = first; i < candidates.size(); ++i) {
    list.items.push_back(command_popup_row(i, *candidates[i], selected));
  }
  list.block = term::Block{}
                   .with_title(term::Line(texts::ui_text("tui_commands_title")))
                   .with_style(Style{}.with_fg(Color::kDarkGray));
  list.render(area, buf);
}

namespace {

// How a mode shows: the title of the input box and the modal popup painted over the whole frame,
// if it has one.
struct ModeLook {
  texts::UiKey input_title;
  void (*popup)(term::Buffer& buf, Rect area, const App& app) = nullptr;
};

ModeLook look_of(Mode mode) {
  switch (mode) {
    case Mode::kCancelPrompt:
      return {"tui_input_cancel",
              [](term::Buffer& buf, Rect area, const App&) { render_cancel_popup(buf, area); }};
    case Mode::kQuitPrompt:
      return {"tui_input_quit",
              [](term::Buffer& buf, Rect area, const App&) { render_quit_popup(buf, area); }};
    case Mode::kApproval:
      return {"tui_input_approval", [](term::Buffer& buf, Rect area, const App& app) {
                render_approval_popup(buf, area, *app.pending_approval);
              }};
    case Mode::kRunning:
      return {"tui_input_running"};
    case Mode::kPopup:  // the command popup is no modal one: it has its own row
    case Mode::kIdle:
      break;
  }
  return {"tui_input_normal"};
}

}  // namespace

std::string input_title(const App& app, bool running) {
  return texts::ui_text(look_of(app.mode(running, /*has_candidates=*/false)).input_title);
}

std::optional<term::Position> draw_input(const App& app, bool running, Rect area,
                                         term::Buffer& buf) {
  term::Block{}.with_title(term::Line(input_title(app, running))).render(area, buf);
  const Rect inner = term::Block::inner(area);
  if (!inner.empty()) {
    const InputView view = input_view(app.input, app.cursor, inner.width, inner.height);
    std::size_t line_no = 0;
    std::uint16_t y = inner.y;
    std::size_t start = 0;
    while (y < inner.bottom()) {
      const std::size_t lf = app.input.find('\n', start);
      const std::string_view line =
          std::string_view(app.input).substr(start, lf == std::string::npos ? lf : lf - start);
      if (line_no >= view.top) {
        buf.set_stringn(inner.x, y++, from_column(shown_text(line), view.left), inner.width, {});
      }
      if (lf == std::string::npos) break;
      start = lf + 1;
      ++line_no;
    }
  }
  const bool show_cursor = app.cursor_visible && app.cursor_blinks(running) && area.width >= 3;
  if (!show_cursor) return std::nullopt;
  return App::cursor_position(app.input, app.cursor, area);
}

void draw_status(const App& app, const AppContext& ctx, bool running, Rect area,
                 term::Buffer& buf) {
  std::string session = "?";
  if (ctx.session) {
    std::unique_lock lock(ctx.session->mutex, std::try_to_lock);
    if (lock.owns_lock()) session = ctx.session->session.id;
  }
  const std::string text = texts::ui_text_args(
      "tui_status_bar", {{"status", app.status.text(running)},
                         {"session", session},
                         {"input_tokens", std::to_string(app.total_input_tokens)},
                         {"output_tokens", std::to_string(app.total_output_tokens)}});
  if (!area.empty()) buf.set_stringn(area.x, area.y, shown_text(text), area.width, {});
}

std::vector<term::Line> wrap_body_part(std::string_view text, std::size_t width) {
  std::vector<term::Line> rows;
  for (const term::Line& line : input_lines(text)) {
    for (term::Line& row : term::word_wrap(term::Line(shown_text(line.plain())), width)) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

namespace {

// Paints a modal popup: cleared, bordered, its body already cut into rows. Everything in it is
// yellow and bold, the border and the title too: the block's style covers the whole popup, the
// paragraph's only the inside.
void paint_popup(term::Buffer& buf, Rect r, std::string title, std::vector<term::Line> rows) {
  term::Clear{}.render(r, buf);
  term::Paragraph paragraph;
  paragraph.text = term::Text(std::move(rows));
  paragraph.block = term::Block{}
                        .with_title(term::Line(std::move(title)))
                        .with_style(Style{}.with_fg(Color::kYellow).add(Modifier::kBold));
  paragraph.style = Style{}.add(Modifier::kBold);
  paragraph.render(r, buf);
}

std::vector<term::Line> without_blank_rows(std::vector<term::Line> rows) {
  std::erase_if(rows, [](const term::Line& row) { return row.width() == 0; });
  return rows;
}

}  // namespace

std::vector<term::Line> approval_body_rows(const PendingApproval& request, std::size_t width,
                                           std::size_t height) {
  // The template is cut at its arguments first, so nothing in the tool name or the arguments is
  // ever taken for a placeholder.
  const std::string body = texts::ui_text("tui_tool_approval_body");
  const std::size_t at = body.find("{args}");
  std::string head = body.substr(0, at);
  std::string tail = at == std::string::npos ? std::string() : body.substr(at + 6);
  const std::string name = shown_text(request.tool_name);
  for (std::string* part : {&head, &tail}) {
    for (std::size_t p = part->find("{name}"); p != std::string::npos;
         p = part->find("{name}", p + name.size())) {
      part->replace(p, 6, name);
    }
  }
  std::vector<term::Line> head_rows = wrap_body_part(head, width);
  std::vector<term::Line> tail_rows = wrap_body_part(tail, width);
  // The head ends where the arguments begin, and the tail starts right after them: their first
  // and last rows share a line with the arguments.
  std::string args = support::json_dump(request.arguments);
  std::vector<term::Line> args_rows;
  if (at != std::string::npos) {
    args = head_rows.empty() ? args : head_rows.back().plain() + args;
    if (!head_rows.empty()) head_rows.pop_back();
    if (!tail_rows.empty()) {
      args += tail_rows.front().plain();
      tail_rows.erase(tail_rows.begin());
    }
    args_rows = wrap_body_part(args, width);
  }

  auto joined = [&] {
    std::vector<term::Line> rows = head_rows;
    rows.insert(rows.end(), args_rows.begin(), args_rows.end());
    rows.insert(rows.end(), tail_rows.begin(), tail_rows.end());
    return rows;
  };
  if (head_rows.size() + args_rows.size() + tail_rows.size() <= height) return joined();

  // Too long: the blank separators go first, then the arguments give up rows, and the last row
  // of what is left of them says how much is hidden. The key hints stay.
  head_rows = without_blank_rows(std::move(head_rows));
  tail_rows = without_blank_rows(std::move(tail_rows));
  if (head_rows.size() + args_rows.size() + tail_rows.size() <= height) return joined();
  const std::size_t fixed = std::min(height, tail_rows.size());
  const std::size_t room = height - fixed;
  if (room == 0) {
    head_rows.clear();
    args_rows.clear();
  } else {
    // The head (the tool's name) goes before the arguments; one row says how many rows of
    // either are not shown.
    const std::size_t head_keep = std::min(head_rows.size(), room - 1);
    const std::size_t args_keep = room - 1 - head_keep;
    const std::size_t hidden = head_rows.size() - head_keep + args_rows.size() - args_keep;
    head_rows.resize(head_keep);
    args_rows.resize(args_keep);
    args_rows.emplace_back(
        texts::ui_text_args("tui_approval_hidden", {{"count", std::to_string(hidden)}}));
  }
  tail_rows.erase(tail_rows.begin(), tail_rows.end() - static_cast<std::ptrdiff_t>(fixed));
  return joined();
}

void render_approval_popup(term::Buffer& buf, Rect area, const PendingApproval& request) {
  const Rect r = term::centered_rect(70, 30, area);
  const Rect inner = term::Block::inner(r);
  paint_popup(buf, r, texts::ui_text("tui_tool_approval_title"),
              approval_body_rows(request, std::max<std::size_t>(inner.width, 1), inner.height));
}

void render_confirm_popup(term::Buffer& buf, Rect area, texts::UiKey title_key,
                          texts::UiKey body_key) {
  const Rect r = term::centered_rect(60, 20, area);
  const Rect inner = term::Block::inner(r);
  paint_popup(buf, r, texts::ui_text(title_key),
              wrap_body_part(texts::ui_text(body_key), std::max<std::size_t>(inner.width, 1)));
}

void render_cancel_popup(term::Buffer& buf, Rect area) {
  render_confirm_popup(buf, area, "tui_cancel_title", "tui_cancel_body");
}

void render_quit_popup(term::Buffer& buf, Rect area) {
  render_confirm_popup(buf, area, "tui_quit_title", "tui_quit_body");
}

void App::draw(term::Frame& frame, const AppContext& ctx, CommandCandidates candidates,
               bool running) {
  term::Buffer& buf = frame.buffer();
  const Rect area = buf.area();
  const std::size_t n = candidates.size();
  std::vector<term::Constraint> constraints{term::Constraint::min(5)};
  if (n > 0) {
    constraints.push_back(
        term::Constraint::length(static_cast<std::uint16_t>(std::min(n, kPopupRows) + 2)));
  }
  constraints.push_back(term::Constraint::length(input_height(input)));
  constraints.push_back(term::Constraint::length(1));
  const std::vector<Rect> parts = term::split_vertical(area, constraints);

  draw_chat(*this, ctx, parts[0], buf);
  if (n > 0) render_commands_popup(buf, parts[1], candidates, command_selected);
  const std::optional<term::Position> cursor_at =
      draw_input(*this, running, parts[n > 0 ? 2 : 1], buf);
  draw_status(*this, ctx, running, parts.back(), buf);

  if (const auto popup = look_of(top_mode(running, !candidates.empty())).popup)
    popup(buf, area, *this);
  if (cursor_at) frame.set_cursor_position(*cursor_at);
}

}  // namespace kavro::tui
