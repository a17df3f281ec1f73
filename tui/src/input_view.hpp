// Which part of the input the input box shows. Shared by drawing and the cursor position, so
// the cursor is always drawn on the text it belongs to. A pure function: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro::tui {

struct InputView {
  std::size_t row = 0;   // the cursor's line
  std::size_t col = 0;   // the cursor's column in that line, as drawn
  std::size_t top = 0;   // first line shown
  std::size_t left = 0;  // first column shown
};

// The cursor's place, and the smallest scroll that keeps it inside a box of the given inner
// size: the box follows the cursor sideways and downwards, and shows the text from its start
// while the cursor fits.
[[nodiscard]] InputView input_view(std::string_view text, std::size_t cursor,
                                   std::size_t inner_width, std::size_t inner_height);

}  // namespace kavro::tui
