// Paragraph and word wrapping.
#include "kavro/term/paragraph.hpp"

#include <algorithm>

#include "kavro/support/utf8.hpp"
#include "kavro/term/width.hpp"

namespace kavro::term {
namespace {

// One character (with the zero-width characters after it) of a line being wrapped.
struct Sym {
  std::string_view bytes;
  std::size_t span;
  int width;
  bool blank;
};

std::vector<Sym> symbols_of(const Line& line) {
  std::vector<Sym> out;
  for (std::size_t s = 0; s < line.spans.size(); ++s) {
    const std::string_view text = line.spans[s].content;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t cp = support::decode_utf8(text, pos);
      const int w = char_width(cp);
      if (w == 0 && !out.empty() && out.back().span == s) {
        // Zero-width characters travel with the character before them.
        const char* first = out.back().bytes.data();
        out.back().bytes =
            std::string_view(first, static_cast<std::size_t>(text.data() + pos - first));
        continue;
      }
      out.push_back(
          Sym{text.substr(start, pos - start), s, w, support::is_unicode_white_space(cp)});
    }
  }
  return out;
}

Line to_line(const Line& source, const std::vector<Sym>& row) {
  Line out;
  out.style = source.style;
  std::size_t span = static_cast<std::size_t>(-1);
  for (const auto& sym : row) {
    if (sym.span != span) {
      span = sym.span;
      out.spans.emplace_back(std::string(), source.spans[span].style);
    }
    out.spans.back().content.append(sym.bytes);
  }
  return out;
}

}  // namespace

std::vector<Line> word_wrap(const Line& line, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  const std::vector<Sym> syms = symbols_of(line);
  std::vector<std::vector<Sym>> rows;
  std::vector<Sym> cur;
  std::size_t cur_w = 0;
  auto push_row = [&] {
    rows.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
  };
  std::size_t i = 0;
  while (i < syms.size()) {
    std::size_t j = i;
    const bool blank = syms[i].blank;
    std::size_t run_w = 0;
    while (j < syms.size() && syms[j].blank == blank)
      run_w += static_cast<std::size_t>(syms[j++].width);
    const bool line_start = rows.empty() && cur.empty();
    if (blank && !line_start) {
      // Blanks at a break stay at the end of the row as far as they fit.
      for (; i < j; ++i) {
        if (cur_w + static_cast<std::size_t>(syms[i].width) > width) {
          push_row();
          i = j;
          break;
        }
        cur.push_back(syms[i]);
        cur_w += static_cast<std::size_t>(syms[i].width);
      }
      continue;
    }
    // A word that fits a row of its own moves to the next row, unless the row holds nothing but
    // the blanks that start the line: a row is never left with only those.
    const bool only_leading_blanks =
        rows.empty() && std::all_of(cur.begin(), cur.end(), [](const Sym& s) { return s.blank; });
    if (!blank && cur_w + run_w > width && run_w <= width && !cur.empty() && !only_leading_blanks) {
      push_row();
    }
    // Leading blanks and words that do not fit are broken between characters.
    for (; i < j; ++i) {
      const auto w = static_cast<std::size_t>(syms[i].width);
      if (cur_w + w > width && !cur.empty()) push_row();
      cur.push_back(syms[i]);
      cur_w += w;
    }
  }
  if (!cur.empty() || rows.empty()) push_row();

  std::vector<Line> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(to_line(line, row));
  return out;
}

std::size_t Paragraph::line_count(std::size_t width) const {
  if (!wrap) return text.lines.size();
  std::size_t n = 0;
  for (const auto& line : text.lines) n += word_wrap(line, width).size();
  return n;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = render_frame(area, block, style, buf);
  if (area.empty()) return;
  std::uint64_t skip = scroll;
  std::uint16_t y = area.y;
  auto draw = [&](const Line& row) {
    if (skip > 0) {
      --skip;
      return;
    }
    buf.set_line(area.x, y, row, area.width);
    ++y;
  };
  for (const auto& line : text.lines) {
    if (y >= area.bottom()) break;
    if (!wrap) {
      draw(line);
      continue;
    }
    if (skip > 0 && line.width() <= area.width) {
      --skip;  // fits one row: no need to wrap what is scrolled away
      continue;
    }
    for (const auto& row : word_wrap(line, area.width)) {
      if (y >= area.bottom()) break;
      draw(row);
    }
  }
}

}  // namespace kavro::term
