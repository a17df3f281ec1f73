// Splits a rectangle into rows (or columns) by constraints: at least n cells, exactly n cells,
// or a percentage of the whole.
//
// How space is shared: exact lengths and percentages (rounded to the nearest cell) are given
// first and minimums get their minimum; cells left over go to the minimum constraints (shared
// evenly, the first ones getting the odd cells), or to the last part when there is none. When
// the space is too small, minimums give up their cells first, then the fixed parts from the
// first one on, so the parts at the end (an input box, a status bar) stay whole the longest.
#pragma once

#include <cstdint>
#include <vector>

#include "kavro/term/rect.hpp"

namespace kavro::term {

struct Constraint {
  enum class Kind : std::uint8_t { kMin, kLength, kPercentage };
  Kind kind = Kind::kMin;
  std::uint16_t value = 0;

  static constexpr Constraint min(std::uint16_t n) noexcept { return {Kind::kMin, n}; }
  static constexpr Constraint length(std::uint16_t n) noexcept { return {Kind::kLength, n}; }
  // Percentages above 100 count as 100.
  static constexpr Constraint percentage(std::uint16_t p) noexcept {
    return {Kind::kPercentage, p};
  }
  friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

enum class Direction : std::uint8_t { kVertical, kHorizontal };

// One part per constraint, in order, with no margin and no spacing; together they cover `area`
// exactly.
[[nodiscard]] std::vector<Rect> split(Rect area, Direction direction,
                                      const std::vector<Constraint>& constraints);

[[nodiscard]] inline std::vector<Rect> split_vertical(Rect area,
                                                      const std::vector<Constraint>& constraints) {
  return split(area, Direction::kVertical, constraints);
}
[[nodiscard]] inline std::vector<Rect> split_horizontal(
    Rect area, const std::vector<Constraint>& constraints) {
  return split(area, Direction::kHorizontal, constraints);
}

// The middle cell of a three-by-three split of `area`: rows of (100 - percent_y) / 2, percent_y
// and (100 - percent_y) / 2 per cent, columns likewise with percent_x.
[[nodiscard]] Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area);

}  // namespace kavro::term
