// The layout solver: a few lines of integer arithmetic instead of a constraint solver, because
// three kinds of constraint in one direction need nothing more.
#include "kavro/term/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace kavro::term {

// Each constraint first gets a size along the direction: a percentage gets its share of the total,
// and every other kind gets its value. Spare cells then go to the Min constraints, or to the last
// constraint if there are none. An excess is taken away instead. The sizes therefore always add up
// to the total, and the rects are laid end to end, copying the area's other axis.
std::vector<Rect> split(Rect area, Direction direction,
                        const std::vector<Constraint>& constraints) {
  std::vector<Rect> out;
  // No constraints give an empty vector, not one rect for the whole area.
  if (constraints.empty()) return out;
  const bool vertical = direction == Direction::kVertical;
  const std::uint32_t total = vertical ? area.height : area.width;

  std::vector<std::uint32_t> sizes;
  sizes.reserve(constraints.size());
  std::uint32_t sum = 0;
  std::uint32_t mins = 0;
  for (const auto& c : constraints) {
    std::uint32_t size = c.value;
    if (c.kind == Constraint::Kind::kPercentage) {
      // Values above 100 count as 100, and the +50 rounds half up: 33 percent of 10 gives (330 +
      // 50) / 100 = 3.
      size = (total * std::min<std::uint32_t>(c.value, 100) + 50) / 100;
    }
    if (c.kind == Constraint::Kind::kMin) ++mins;
    sizes.push_back(size);
    sum += size;
  }

  if (sum <= total) {
    std::uint32_t left = total - sum;
    if (mins == 0) {
      sizes.back() += left;
    } else {
      // The spare cells are shared evenly, and the remainder goes one each to the first Min
      // constraints: 7 spare cells over 3 of them give 3, 2 and 2.
      const std::uint32_t each = left / mins;
      std::uint32_t odd = left % mins;
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::kMin) continue;
        sizes[i] += each + (odd > 0 ? 1 : 0);
        if (odd > 0) --odd;
      }
    }
  } else {
    std::uint32_t excess = sum - total;
    // Pass 0 shrinks only Min constraints and pass 1 the others, each in order, emptying one
    // before touching the next. Since the sizes add up to more than the excess, it always reaches
    // zero and no size goes below zero.
    for (int pass = 0; pass < 2 && excess > 0; ++pass) {
      const bool take_mins = pass == 0;
      for (std::size_t i = 0; i < constraints.size() && excess > 0; ++i) {
        if ((constraints[i].kind == Constraint::Kind::kMin) != take_mins) continue;
        const std::uint32_t cut = std::min(excess, sizes[i]);
        sizes[i] -= cut;
        excess -= cut;
      }
    }
  }

  // There are no gaps: each rect starts where the previous one ends.
  std::uint32_t offset = vertical ? area.y : area.x;
  for (const auto size : sizes) {
    Rect r = area;
    if (vertical) {
      r.y = static_cast<std::uint16_t>(offset);
      r.height = static_cast<std::uint16_t>(size);
    } else {
      r.x = static_cast<std::uint16_t>(offset);
      r.width = static_cast<std::uint16_t>(size);
    }
    out.push_back(r);
    offset += size;
  }
  return out;
}

// Takes the middle of a three-way split by rows, then by columns. With height 10 and percent_y 50
// the sizes are 3, 5 and 3 (sides of 25 percent rounded up). The excess of 1 is cut from the
// first, giving 2, 5 and 3, so the middle row starts 2 below the top.
Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
  const auto py = std::min<std::uint16_t>(percent_y, 100);
  const auto px = std::min<std::uint16_t>(percent_x, 100);
  const auto side_y = static_cast<std::uint16_t>((100 - py) / 2);
  const auto side_x = static_cast<std::uint16_t>((100 - px) / 2);
  const Rect row = split_vertical(area, {Constraint::percentage(side_y), Constraint::percentage(py),
                                         Constraint::percentage(side_y)})[1];
  return split_horizontal(row, {Constraint::percentage(side_x), Constraint::percentage(px),
                                Constraint::percentage(side_x)})[1];
}

}  // namespace kavro::term
