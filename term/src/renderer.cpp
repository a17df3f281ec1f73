// Diffing renderer: writes only changed cells.
#include "kavro/term/renderer.hpp"

#include <fmt/format.h>

#include <iterator>

#include "kavro/support/utf8.hpp"
#include "kavro/term/width.hpp"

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

std::size_t decimal_digits(std::uint32_t n) noexcept {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// The length of ESC [ y+1 ; x+1 H.
std::size_t cursor_move_size(std::uint32_t x, std::uint32_t y) noexcept {
  return 4 + decimal_digits(y + 1) + decimal_digits(x + 1);
}

// One code point of one column. Only such a cell may be written again although it did not
// change: the terminal is then sure to agree where the cursor ends up (a combining mark or a
// character whose width terminals disagree on could leave it elsewhere).
bool is_plain_narrow(const Cell& cell) noexcept {
  const std::string_view symbol = cell.symbol;
  if (symbol.empty()) return false;
  std::size_t pos = 0;
  const char32_t cp = support::decode_utf8(symbol, pos);
  return pos == symbol.size() && !support::is_control_char(cp) && char_width(cp) == 1;
}

// Decides how the cursor gets to the next changed cell `target` at (x, y): with a cursor move, or
// by `lead` (nothing within the row; a carriage return and line feed from the row above) and
// then writing the unchanged cells before the target again. Writing them through costs their
// bytes plus every look change they need, and can change what it costs to reach `target`'s
// look. When that is shorter, appends `lead` and the unchanged cells to `out`, updates `pen`
// and returns true; `scratch` is working space.
bool write_through(std::string_view lead, const Cell* gap, std::size_t count, const Cell& target,
                   std::uint32_t x, std::uint32_t y, Cell& pen, std::string& out,
                   std::string& scratch) {
  scratch.clear();
  append_style_change(pen, target, scratch);
  const std::size_t move_cost = cursor_move_size(x, y) + scratch.size();
  // Every cell written costs at least a byte.
  if (lead.size() + count >= move_cost) return false;
  scratch.assign(lead);
  const Cell* look = &pen;
  for (std::size_t i = 0; i < count; ++i) {
    const Cell& cell = gap[i];
    // The cell after a wide character's first half is its second half: never write half.
    const Cell& after = i + 1 < count ? gap[i + 1] : target;
    if (!is_plain_narrow(cell) || after.symbol.empty()) return false;
    append_style_change(*look, cell, scratch);
    scratch += cell.symbol;
    look = &cell;
    if (scratch.size() >= move_cost) return false;
  }
  const std::size_t run_size = scratch.size();
  append_style_change(*look, target, scratch);
  if (scratch.size() >= move_cost) return false;
  out.append(scratch, 0, run_size);
  pen = *look;
  return true;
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
  std::string scratch;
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
      const bool in_place = have_pos && cur_y == y && cur_x == x;
      // Short runs of unchanged cells between changes, such as the blanks between the words of
      // a shifted line, often take fewer bytes written again than jumped over, and every byte
      // costs the terminal (a multiplexer most) time to parse.
      // Down one row, CR LF and the row's first cells again (a pane's border) are often
      // shorter than a move. Only from a known column: past the last one, terminals disagree
      // whether the cursor has wrapped already. The row above is never the last, so the line
      // feed cannot scroll.
      const bool written_up_to =
          in_place ||
          (have_pos && cur_y == y && cur_x < x &&
           write_through({}, &after[i - (x - cur_x)], x - cur_x, cell, x, y, pen, out, scratch)) ||
          (have_pos && cur_y + 1 == y && area.x == 0 &&
           write_through("\r\n", &after[i - col], col, cell, x, y, pen, out, scratch));
      if (!written_up_to) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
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
