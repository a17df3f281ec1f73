// Display width from utf8proc's tables, in one place so drawing and the cursor agree.
#include "kavro/term/width.hpp"

#include <utf8proc.h>

#include "kavro/support/utf8.hpp"

namespace kavro::term {

int char_width(char32_t cp) noexcept {
  if (support::is_control_char(cp)) return 0;
  if (cp > 0x10FFFF) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      width += support::is_control_char(byte) ? 0 : 1;
      continue;
    }
    width += static_cast<std::size_t>(char_width(support::decode_utf8(text, pos)));
  }
  return width;
}

}  // namespace kavro::term
