// Bordered block with a title.
#include "kavro/term/block.hpp"

namespace kavro::term {

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const Style border = style.patch(border_style);
  const std::uint16_t left = area.x;
  const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t top = area.y;
  const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  for (std::uint16_t x = left; x <= right; ++x) {
    buf.set_stringn(x, top, "─", 1, border);
    buf.set_stringn(x, bottom, "─", 1, border);
  }
  for (std::uint16_t y = top; y <= bottom; ++y) {
    buf.set_stringn(left, y, "│", 1, border);
    buf.set_stringn(right, y, "│", 1, border);
  }
  // Corners are written after the lines so that they replace the line characters at the four ends
  // of the border.
  buf.set_stringn(left, top, "┌", 1, border);
  buf.set_stringn(right, top, "┐", 1, border);
  buf.set_stringn(left, bottom, "└", 1, border);
  buf.set_stringn(right, bottom, "┘", 1, border);
  // The title starts one column right of the left corner and gets `width - 2` columns, so it
  // cannot cover either top corner; a width of 10 leaves 8 columns for it.
  if (title && area.width > 2) {
    buf.set_line(static_cast<std::uint16_t>(left + 1), top, *title, area.width - 2u);
  }
}

// Clips `area` to the buffer, draws the block if there is one, and returns the part left for
// content: `Block::inner` of the area, or the clipped area itself without a block. `style` is laid
// only over that returned part.
Rect render_frame(Rect area, const std::optional<Block>& block, Style style, Buffer& buf) {
  area = area.intersection(buf.area());
  if (block) {
    block->render(area, buf);
    area = Block::inner(area);
  }
  if (!area.empty()) buf.set_style(area, style);
  return area;
}

}  // namespace kavro::term
