// Clearing a rectangle.
#include "kavro/term/clear.hpp"

namespace kavro::term {

void Clear::render(Rect area, Buffer& buf) const {
  const Rect r = area.intersection(buf.area());
  if (r.empty()) return;
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    // Wide characters cut by the edges of the area must not stay half drawn.
    if (r.x > buf.area().x && buf.at(r.x, y).symbol.empty()) {
      buf.at(static_cast<std::uint16_t>(r.x - 1), y).symbol = " ";
    }
    if (r.right() < buf.area().right() && buf.at(r.right(), y).symbol.empty()) {
      buf.at(r.right(), y).symbol = " ";
    }
    for (std::uint16_t x = r.x; x < r.right(); ++x) buf.at(x, y).reset();
  }
}

}  // namespace kavro::term
