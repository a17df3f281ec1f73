// Visible forms of control characters, and the widths that go with them.
#include "kavro/tui/shown_text.hpp"

#include <algorithm>

#include "kavro/support/utf8.hpp"
#include "kavro/term/width.hpp"

namespace kavro::tui {
namespace {

constexpr std::size_t kEscapeWidth = 6;  // "\u001b"

}  // namespace

// Carriage returns take no columns. A tab runs to the next multiple of kTabStop counted from
// `column`. When a limit is set and the tab starts inside it, the tab is cut to the room left
// before the limit.
std::size_t shown_width(char32_t c, std::size_t column, std::size_t limit) noexcept {
  if (c == U'\r') return 0;
  if (c == U'\t') {
    const std::size_t to_stop = kTabStop - column % kTabStop;
    if (limit == kNoLimit || column >= limit) return to_stop;
    return std::max<std::size_t>(1, std::min(to_stop, limit - column));
  }
  if (support::is_control_char(c)) return kEscapeWidth;
  return static_cast<std::size_t>(term::char_width(c));
}

void append_shown(std::string& out, char32_t c, std::size_t width) {
  if (c == U'\r') return;
  if (c == U'\t') {
    out.append(width, ' ');
    return;
  }
  if (support::is_control_char(c)) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    // High nibble, then low nibble. For U+001B, (0x1B >> 4) & 0xF is 1 and 0x1B & 0xF is 0xB, so
    // "1b" is written.
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
    return;
  }
  support::append_utf8(out, c);
}

// The column runs along the whole text so that each tab's width depends on where it falls. `limit`
// only clips tabs here; no row is broken.
std::string shown_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = support::decode_utf8(text, pos);
    const std::size_t width = shown_width(c, column, limit);
    append_shown(out, c, width);
    column += width;
  }
  return out;
}

// This is the same walk as shown_text without building the string, so both agree on the columns of
// the same text under the same limit.
std::size_t shown_columns(std::string_view text, std::size_t limit) {
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    column += shown_width(support::decode_utf8(text, pos), column, limit);
  }
  return column;
}

}  // namespace kavro::tui
