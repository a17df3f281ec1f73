// The pieces App::draw paints, one function each, so tests can look at a piece alone. Called on
// the event loop's thread only, like App::draw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/term/buffer.hpp"
#include "kavro/term/rect.hpp"
#include "kavro/term/text.hpp"
#include "kavro/texts/ui_text_keys.hpp"
#include "kavro/tui/app.hpp"

namespace kavro::tui {

// The chat pane: brings scroll/follow into line with the transcript, then paints the block,
// the visible rows and, when the rows do not fit, the scrollbar over the right border.
void draw_chat(App& app, const AppContext& ctx, term::Rect area, term::Buffer& buf);

// One row of the command popup: the command padded to 18 columns, then its description; the
// selected row black on cyan and bold, the others gray.
[[nodiscard]] term::Line command_popup_row(std::size_t index, const SlashCommandInfo& info,
                                           std::size_t selected);
void render_commands_popup(term::Buffer& buf, term::Rect area, CommandCandidates candidates,
                           std::size_t selected);

// The input box's title in the App's mode; `running` as for App::mode.
[[nodiscard]] std::string input_title(const App& app, bool running);
// The input box; returns the cursor position when the cursor is to be shown.
std::optional<term::Position> draw_input(const App& app, bool running, term::Rect area,
                                         term::Buffer& buf);

// The status bar; `running` as for App::mode.
void draw_status(const App& app, const AppContext& ctx, bool running, term::Rect area,
                 term::Buffer& buf);

// The approval popup's body cut into rows of `width` columns, at most `height` of them: when
// the arguments do not fit, their last row shown says how many rows are hidden, and the key
// hints stay.
[[nodiscard]] std::vector<term::Line> approval_body_rows(const PendingApproval& request,
                                                         std::size_t width, std::size_t height);

void render_approval_popup(term::Buffer& buf, term::Rect area, const PendingApproval& request);
// A yes/no prompt's popup: its title and its body, which ends with the keys that answer it.
void render_confirm_popup(term::Buffer& buf, term::Rect area, texts::UiKey title_key,
                          texts::UiKey body_key);
void render_cancel_popup(term::Buffer& buf, term::Rect area);
void render_quit_popup(term::Buffer& buf, term::Rect area);

}  // namespace kavro::tui
