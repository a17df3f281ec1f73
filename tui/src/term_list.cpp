// List of one-line items.
#include "kavro/tui/term/list.hpp"

namespace kavro::tui::term {

// The area is first cut to the buffer. When a block is set, items go in its inner area. Items past
// the area's height are dropped, and each line is clipped to the area's width.
void List::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (block) {
    block->render(area, buf);
    area = Block::inner(area);
  }
  if (area.empty()) return;
  buf.set_style(area, style);
  for (std::size_t i = 0; i < items.size() && i < area.height; ++i) {
    buf.set_line(area.x, static_cast<std::uint16_t>(area.y + i), items[i], area.width);
  }
}

}  // namespace kavro::tui::term
