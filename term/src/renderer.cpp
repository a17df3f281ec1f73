// Diffing renderer: writes only changed cells.
#include "kavro/term/renderer.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kavro::term {
namespace {

void append_color(std::string& out, bool& first, int base, const std::optional<Color>& c,
                  int reset) {
  out += first ? "" : ";";
  first = false;
  if (c) {
    fmt::format_to(std::back_inserter(out), "{};5;{}", base, c->index);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", reset);
  }
}

void append_flag(std::string& out, bool& first, int code) {
  out += first ? "" : ";";
  first = false;
  fmt::format_to(std::back_inserter(out), "{}", code);
}

bool same_look(const Cell& a, const Cell& b) noexcept {
  return a.fg == b.fg && a.bg == b.bg && a.underline_color == b.underline_color &&
         a.modifier == b.modifier;
}

}  // namespace

void append_style_change(const Cell& from, const Cell& to, std::string& out) {
  if (same_look(from, to)) return;
  out += "\x1b[";
  bool first = true;
  const bool bold_from = has(from.modifier, Modifier::kBold);
  const bool bold_to = has(to.modifier, Modifier::kBold);
  if (bold_from != bold_to) append_flag(out, first, bold_to ? 1 : 22);
  const bool ul_from = has(from.modifier, Modifier::kUnderlined);
  const bool ul_to = has(to.modifier, Modifier::kUnderlined);
  if (ul_from != ul_to) append_flag(out, first, ul_to ? 4 : 24);
  if (from.fg != to.fg) append_color(out, first, 38, to.fg, 39);
  if (from.bg != to.bg) append_color(out, first, 48, to.bg, 49);
  if (from.underline_color != to.underline_color) {
    append_color(out, first, 58, to.underline_color, 59);
  }
  out += 'm';
}

void render_diff(const Buffer& prev, const Buffer& next, std::string& out) {
  const Rect area = next.area();
  const auto& before = prev.content();
  const auto& after = next.content();
  const bool comparable = prev.area() == area;
  Cell pen;  // the look the terminal writes with: the default until changed here
  bool have_pos = false;
  std::uint32_t cur_x = 0;
  std::uint32_t cur_y = 0;
  for (std::uint16_t row = 0; row < area.height; ++row) {
    for (std::uint16_t col = 0; col < area.width; ++col) {
      const std::size_t i = std::size_t{row} * area.width + col;
      const Cell& cell = after[i];
      if (comparable && cell == before[i]) continue;
      // The second half of a wide character is written by its first half.
      if (cell.symbol.empty()) continue;
      const std::uint32_t x = std::uint32_t{area.x} + col;
      const std::uint32_t y = std::uint32_t{area.y} + row;
      if (!have_pos || cur_x != x || cur_y != y) {
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      }
      append_style_change(pen, cell, out);
      pen = cell;
      out += cell.symbol;
      const bool wide = col + 1 < area.width && after[i + 1].symbol.empty();
      cur_x = x + (wide ? 2 : 1);
      cur_y = y;
      // Past the last column the terminal's cursor is in its pending-wrap state; never rely on it.
      have_pos = cur_x < std::uint32_t{area.x} + area.width;
    }
  }
  append_style_change(pen, Cell{}, out);
}

}  // namespace kavro::term
