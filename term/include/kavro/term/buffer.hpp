// The off-screen cell buffer a frame is drawn into. The renderer compares two of them and writes
// only the cells that differ.
//
// A character two columns wide occupies its cell and the next one; the next cell then holds an
// empty symbol (a continuation). Writing over either half of a wide character blanks the other
// half, so the buffer never holds half a character. Control characters are never stored: text
// written into the buffer skips them, so nothing drawn can drive the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/term/rect.hpp"
#include "kavro/term/style.hpp"
#include "kavro/term/text.hpp"

namespace kavro::term {

struct Cell {
  // One character with any zero-width characters that follow it; empty for the second half of
  // a wide character; " " when blank.
  std::string symbol = " ";
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifier modifier = Modifier::kNone;

  friend bool operator==(const Cell&, const Cell&) = default;

  // Lays `style` over the cell's look (see Style::patch).
  void set_style(const Style& style) noexcept;
  // The cell's look as a style (nothing removed).
  [[nodiscard]] Style style() const noexcept;
  void reset() noexcept { *this = Cell{}; }
};

class Buffer {
 public:
  // Every cell blank, default style.
  explicit Buffer(Rect area);
  static Buffer filled(Rect area, const Cell& cell);

  [[nodiscard]] const Rect& area() const noexcept { return area_; }
  [[nodiscard]] const std::vector<Cell>& content() const noexcept { return content_; }

  // The cell at absolute position (x, y); the position must lie inside `area()`.
  [[nodiscard]] Cell& at(std::uint16_t x, std::uint16_t y);
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;
  [[nodiscard]] bool contains(std::uint16_t x, std::uint16_t y) const noexcept;

  // Writes `text` from (x, y) to the right, at most `max_width` columns and never past the
  // buffer's right edge, laying `style` over each cell written. A wide character that would not
  // fit whole is not written. Returns the column after the last cell written.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                            std::size_t max_width, const Style& style);
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style);
  // Writes the spans of `line` (each with the line's style under its own), clipped to
  // `max_width` columns. Returns the column after the last cell written.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // Lays `style` over every cell of `area` (clipped to the buffer).
  void set_style(Rect area, const Style& style);

  // Every cell blank with the default style.
  void reset();
  // Resizes to `area`, every cell blank.
  void resize(Rect area);

  // The rows as plain text, one string per row, continuations left out; for tests and dumps.
  [[nodiscard]] std::vector<std::string> rows() const;

  friend bool operator==(const Buffer&, const Buffer&) = default;

 private:
  [[nodiscard]] std::size_t index_of(std::uint16_t x, std::uint16_t y) const noexcept;
  // Puts one character (with its zero-width followers) of `width` columns at (x, y), keeping
  // wide characters whole.
  void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
           const Style& style);

  Rect area_;
  std::vector<Cell> content_;
};

}  // namespace kavro::term
