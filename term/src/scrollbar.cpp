// Vertical scrollbar.
#include "kavro/term/scrollbar.hpp"

#include <algorithm>

namespace kavro::term {

void Scrollbar::render(Rect area, Buffer& buf, const ScrollbarState& state) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  // Everything is drawn in the rightmost column of the clipped area: the begin symbol on the top
  // row, the end symbol on the bottom row, and the track in between.
  const auto x = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t top = area.y;
  const auto bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  buf.set_stringn(x, top, begin_symbol, 1, style);
  if (area.height == 1) return;
  buf.set_stringn(x, bottom, end_symbol, 1, style);
  const std::uint64_t track = area.height - 2u;
  if (track == 0) return;
  const std::uint64_t content = state.content_length;
  const std::uint64_t viewport = state.viewport_length;
  std::uint64_t thumb = track;
  std::uint64_t start = 0;
  // When the content fits the viewport, the thumb fills the whole track.
  if (content > viewport) {
    // Track 8, viewport 10 and content 100 give 0, which is raised to 1.
    thumb = std::clamp<std::uint64_t>(track * viewport / content, 1, track);
    const std::uint64_t max_pos = content - viewport;
    const std::uint64_t pos = std::min<std::uint64_t>(state.position, max_pos);
    // Position 0 puts the thumb at the top, and max_pos at the last place it fits. Track 8, thumb
    // 2 and position 45 of 90 give start 3.
    start = (track - thumb) * pos / max_pos;
  }
  for (std::uint64_t i = 0; i < track; ++i) {
    const bool in_thumb = i >= start && i < start + thumb;
    buf.set_stringn(x, static_cast<std::uint16_t>(top + 1 + i),
                    in_thumb ? thumb_symbol : track_symbol, 1, style);
  }
}

}  // namespace kavro::term
