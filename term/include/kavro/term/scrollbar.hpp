// A vertical scrollbar in the rightmost column of an area: a begin symbol in the top cell, an end
// symbol in the bottom cell, and between them a track with a thumb whose length shows how much
// of the content is in view and whose place shows the position.
//
// Thumb: over a track of L cells, with content length T, viewport length V and position P,
// the thumb is L * V / T cells long (at least 1, at most L) and starts at
// (L - thumb) * P / (T - V), so it touches the top at position 0 and the bottom at the largest
// position T - V. When everything fits (T <= V) the thumb fills the track.
#pragma once

#include <cstdint>
#include <string>

#include "kavro/term/buffer.hpp"
#include "kavro/term/rect.hpp"
#include "kavro/term/style.hpp"

namespace kavro::term {

struct ScrollbarState {
  std::uint32_t content_length = 0;
  std::uint32_t position = 0;
  std::uint32_t viewport_length = 0;
};

struct Scrollbar {
  std::string begin_symbol = "↑";
  std::string end_symbol = "↓";
  std::string track_symbol = "║";
  std::string thumb_symbol = "█";
  Style style{};

  // Nothing is painted into an empty area. With one or two rows only the begin and end symbols
  // fit.
  void render(Rect area, Buffer& buf, const ScrollbarState& state) const;
};

}  // namespace kavro::term
