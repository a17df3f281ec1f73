// How text from outside (model answers, tool names and output, pasted input, paths) appears on
// the screen. Such text must never drive the terminal, so control characters are shown as
// visible escapes instead of being written; the stored text stays as it came.
//
// The widths here are the ones drawing, wrapping and the input cursor all use, so a cursor
// always lands where the character under it was drawn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::tui {

inline constexpr std::size_t kTabStop = 8;
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Columns that `c` takes when it starts at `column` of a row that holds `limit` columns:
// a carriage return takes none (it is dropped), a tab reaches the next tab stop but not past
// the row's end (at least one column), an escaped control takes the six columns of "\u001b",
// anything else its display width.
[[nodiscard]] std::size_t shown_width(char32_t c, std::size_t column,
                                      std::size_t limit = kNoLimit) noexcept;

// Appends what is drawn for `c`, given the width shown_width gave it.
void append_shown(std::string& out, char32_t c, std::size_t width);

// One row of outside text as drawn: every character through shown_width/append_shown,
// starting at column 0. Line feeds are escaped like other controls.
[[nodiscard]] std::string shown_text(std::string_view text, std::size_t limit = kNoLimit);

// The columns shown_text(text) takes.
[[nodiscard]] std::size_t shown_columns(std::string_view text, std::size_t limit = kNoLimit);

}  // namespace kavro::tui
