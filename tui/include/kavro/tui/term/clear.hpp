// Blanks a rectangle (default style) so a popup drawn next does not show what lies under it.
#pragma once

#include "kavro/tui/term/buffer.hpp"
#include "kavro/tui/term/rect.hpp"

namespace kavro::tui::term {

struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace kavro::tui::term
