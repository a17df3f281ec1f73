// A box with single-line borders on all four sides and an optional title on the top border at
// the left. Its style is laid over the whole area, so text drawn inside inherits it.
#pragma once

#include <optional>

#include "kavro/term/buffer.hpp"
#include "kavro/term/rect.hpp"
#include "kavro/term/style.hpp"
#include "kavro/term/text.hpp"

namespace kavro::term {

struct Block {
  std::optional<Line> title{};
  Style style{};
  // Laid over the border cells only, after `style`.
  Style border_style{};

  Block& with_title(Line t) {
    title = std::move(t);
    return *this;
  }
  Block& with_style(Style s) {
    style = s;
    return *this;
  }

  // The area inside the borders.
  [[nodiscard]] static Rect inner(Rect area) noexcept { return area.inner(1); }

  // Paints the style, the borders and the title (cut at the top-right corner). An area with no
  // cells paints nothing; one or two cells wide or high paints what of the border fits.
  void render(Rect area, Buffer& buf) const;
};

// How every widget starts painting: `area` cut to the buffer, `block` (when there is one)
// painted around it, then `style` laid over what is inside. Returns the area left for the
// widget's content; when it is empty there is nothing more to paint.
[[nodiscard]] Rect render_frame(Rect area, const std::optional<Block>& block, Style style,
                                Buffer& buf);

}  // namespace kavro::term
