// Blanks a rectangle (default style) so a popup drawn next does not show what lies under it.
#pragma once

#include "kavro/term/buffer.hpp"
#include "kavro/term/rect.hpp"

namespace kavro::term {

struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace kavro::term
