// A rectangle of terminal cells. Coordinates are columns and rows from the top-left corner of
// the screen; arithmetic saturates so no rectangle ever wraps around.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kavro::term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend constexpr bool operator==(const Rect&, const Rect&) = default;

  [[nodiscard]] constexpr std::uint32_t area() const noexcept {
    return std::uint32_t{width} * height;
  }
  [[nodiscard]] constexpr bool empty() const noexcept { return width == 0 || height == 0; }
  // One past the last column / row, saturating at 65,535.
  [[nodiscard]] constexpr std::uint16_t right() const noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{x} + width, 0xFFFF));
  }
  [[nodiscard]] constexpr std::uint16_t bottom() const noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{y} + height, 0xFFFF));
  }
  // The rectangle shrunk by `margin` cells on every side (empty when nothing is left).
  [[nodiscard]] constexpr Rect inner(std::uint16_t margin) const noexcept {
    if (width < 2 * margin || height < 2 * margin) {
      return Rect{x, y, 0, 0};
    }
    return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - 2 * margin),
                static_cast<std::uint16_t>(height - 2 * margin)};
  }
  // The part of this rectangle that lies inside `other`.
  [[nodiscard]] constexpr Rect intersection(const Rect& other) const noexcept {
    const auto x1 = std::max(x, other.x);
    const auto y1 = std::max(y, other.y);
    const auto x2 = std::min(right(), other.right());
    const auto y2 = std::min(bottom(), other.bottom());
    if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
    return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
  }
};

}  // namespace kavro::term
