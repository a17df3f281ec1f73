// A paragraph of styled lines, clipped at the right edge or word-wrapped to the width, and
// scrolled down by a number of rows.
//
// Word wrapping keeps the blanks at the start of a line. A row breaks at the blanks before a
// word that no longer fits; those blanks stay at the end of the row as far as they fit and the
// rest are dropped. A word wider than a whole row is broken between characters, starting in the
// row it begins in, so text without blanks (Chinese, a long path) fills every row; so is a word
// after the blanks that start a line, so no row holds those blanks alone. A character
// two columns wide never straddles two rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavro/term/block.hpp"
#include "kavro/term/buffer.hpp"
#include "kavro/term/text.hpp"

namespace kavro::term {

// `line` word-wrapped to rows of at most `width` columns (at least one row; a width of 0 is
// taken as 1). Each row keeps the spans' styles and the line's style.
[[nodiscard]] std::vector<Line> word_wrap(const Line& line, std::size_t width);

struct Paragraph {
  Text text{};
  std::optional<Block> block{};
  // Laid over the whole area (inside the block), under the lines' own styles.
  Style style{};
  bool wrap = false;
  // Rows skipped at the top, counted after wrapping.
  std::uint32_t scroll = 0;

  // Rows the text takes at `width` (after wrapping when `wrap` is set).
  [[nodiscard]] std::size_t line_count(std::size_t width) const;

  void render(Rect area, Buffer& buf) const;
};

}  // namespace kavro::term
