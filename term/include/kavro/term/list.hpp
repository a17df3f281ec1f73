// A list of one-line items painted top-down from the first item; items beyond the area's height
// are not shown. No highlight symbol and no scrolling: callers style the selected row themselves.
#pragma once

#include <optional>
#include <vector>

#include "kavro/term/block.hpp"
#include "kavro/term/buffer.hpp"
#include "kavro/term/text.hpp"

namespace kavro::term {

struct List {
  std::vector<Line> items{};
  std::optional<Block> block{};
  // Laid over the whole area (inside the block), under the items' own styles.
  Style style{};

  void render(Rect area, Buffer& buf) const;
};

}  // namespace kavro::term
