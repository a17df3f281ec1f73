// Styled text helpers.
#include "kavro/term/text.hpp"

#include <string_view>

#include "kavro/term/width.hpp"

namespace kavro::term {

// The width is the sum of each span's display width.
std::size_t Line::width() const noexcept {
  std::size_t w = 0;
  for (const auto& span : spans) w += display_width(span.content);
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& span : spans) out += span.content;
  return out;
}

// Text is split at each line feed into lines that all carry style. Text without one gives one
// line, and empty text gives one empty line; "a\n" gives "a" and "".
Text Text::raw(std::string_view text, Style style) {
  Text out;
  std::size_t start = 0;
  while (true) {
    const auto lf = text.find('\n', start);
    // For the last piece the count is npos, which takes the rest of the text.
    const auto piece = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    out.lines.emplace_back(std::string(piece), style);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace kavro::term
