// The cell buffer. Wide characters are kept whole: writing over either half blanks the other.
#include "kavro/term/buffer.hpp"

#include <algorithm>
#include <cassert>

#include "kavro/support/utf8.hpp"
#include "kavro/term/width.hpp"

namespace kavro::term {
namespace {

// A run of zero-width characters (combining marks piled on one letter) could otherwise grow a
// single cell without bound; beyond this the extra marks are dropped.
constexpr std::size_t kMaxSymbolBytes = 32;

}  // namespace

void Cell::set_style(const Style& style) noexcept {
  if (style.fg) fg = style.fg;
  if (style.bg) bg = style.bg;
  if (style.underline_color) underline_color = style.underline_color;
  modifier = (modifier | style.add_modifier) & ~style.sub_modifier;
}

Style Cell::style() const noexcept {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.underline_color = underline_color;
  s.add_modifier = modifier;
  return s;
}

Buffer::Buffer(Rect area) : area_(area), content_(area.area()) {}

Buffer Buffer::filled(Rect area, const Cell& cell) {
  Buffer b(area);
  std::fill(b.content_.begin(), b.content_.end(), cell);
  return b;
}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const noexcept {
  return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
}

std::size_t Buffer::index_of(std::uint16_t x, std::uint16_t y) const noexcept {
  return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
         static_cast<std::uint16_t>(x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  assert(contains(x, y));
  return content_[index_of(x, y)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  assert(contains(x, y));
  return content_[index_of(x, y)];
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                 const Style& style) {
  Cell& cell = at(x, y);
  // Overwriting the second half of a wide character: its first half would be left dangling.
  if (cell.symbol.empty() && x > area_.x) at(x - 1, y).symbol = " ";
  const bool next_exists = x + 1 < area_.right();
  // Overwriting the first half of a wide character with a narrow one frees the second half.
  if (width == 1 && next_exists && at(x + 1, y).symbol.empty()) at(x + 1, y).symbol = " ";
  cell.symbol.assign(symbol);
  cell.set_style(style);
  if (width == 2 && next_exists) {
    Cell& cont = at(x + 1, y);
    if (x + 2 < area_.right() && at(x + 2, y).symbol.empty()) at(x + 2, y).symbol = " ";
    // The second half carries the first half's look, so equal characters compare equal.
    cont.fg = cell.fg;
    cont.bg = cell.bg;
    cont.underline_color = cell.underline_color;
    cont.modifier = cell.modifier;
    cont.symbol.clear();
  }
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
  if (!contains(x, y)) return x;
  const std::size_t limit = std::min<std::size_t>(
      max_width >= area_.right() ? area_.right() : std::size_t{x} + max_width, area_.right());
  std::size_t col = x;
  std::optional<std::uint16_t> last;  // the cell zero-width characters attach to
  std::size_t pos = 0;
  std::string symbol;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8(text, pos);
    if (support::is_control_char(cp)) continue;  // never stored in a cell
    const int w = char_width(cp);
    if (w == 0) {
      if (last) {
        Cell& prev = at(*last, y);
        if (prev.symbol.size() + (pos - start) <= kMaxSymbolBytes) {
          prev.symbol.append(text.substr(start, pos - start));
        }
      }
      continue;
    }
    if (col + static_cast<std::size_t>(w) > limit) break;
    symbol.clear();
    if (cp == 0xFFFD) {
      support::append_utf8(symbol, cp);  // an invalid byte is shown as U+FFFD, never raw
    } else {
      symbol.assign(text.substr(start, pos - start));
    }
    put(static_cast<std::uint16_t>(col), y, symbol, w, style);
    last = static_cast<std::uint16_t>(col);
    col += static_cast<std::size_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style) {
  return set_stringn(x, y, text, SIZE_MAX, style);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::size_t max_width) {
  std::uint16_t col = x;
  for (const auto& span : line.spans) {
    const std::size_t used = static_cast<std::size_t>(col - x);
    if (used >= max_width) break;
    col = set_stringn(col, y, span.content, max_width - used, line.style.patch(span.style));
  }
  return col;
}

void Buffer::set_style(Rect area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).set_style(style);
  }
}

void Buffer::reset() { std::fill(content_.begin(), content_.end(), Cell{}); }

void Buffer::resize(Rect area) {
  area_ = area;
  content_.assign(area.area(), Cell{});
}

std::vector<std::string> Buffer::rows() const {
  std::vector<std::string> out;
  out.reserve(area_.height);
  for (std::uint16_t row = 0; row < area_.height; ++row) {
    std::string line;
    for (std::uint16_t col = 0; col < area_.width; ++col) {
      line += content_[std::size_t{row} * area_.width + col].symbol;
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kavro::term
