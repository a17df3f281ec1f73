// Display width of text on a terminal: the one measure used to lay out cells, wrap lines and
// place the cursor, so the three always agree.
//
// A code point's width comes from the Unicode tables (East Asian wide and fullwidth characters
// take two columns, combining marks, joiners and variation selectors none); control characters
// (C0, DEL, C1) take none, because they are never drawn. The width of a string is the sum of its
// code points' widths; bytes that are not UTF-8 count as U+FFFD, one column each.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro::term {

// 0, 1 or 2 columns.
[[nodiscard]] int char_width(char32_t cp) noexcept;

[[nodiscard]] std::size_t display_width(std::string_view text) noexcept;

}  // namespace kavro::term
