// List of one-line items.
#include "kavro/term/list.hpp"

namespace kavro::term {

// The frame is drawn first, then one item per row from the inner area's top, each clipped to its
// width. Items past the inner height are dropped.
void List::render(Rect area, Buffer& buf) const {
  area = render_frame(area, block, style, buf);
  if (area.empty()) return;
  for (std::size_t i = 0; i < items.size() && i < area.height; ++i) {
    buf.set_line(area.x, static_cast<std::uint16_t>(area.y + i), items[i], area.width);
  }
}

}  // namespace kavro::term
