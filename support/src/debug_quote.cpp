// Quoting for debug output.
#include "kavro/support/debug_quote.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kavro/support/utf8.hpp"

namespace kavro::support {

std::string debug_quote(std::string_view raw) {
  const std::string text = to_utf8_lossy(raw);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_control_char(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Copies the bytes decode_utf8 consumed, from start to pos, so a multi-byte character
          // passes through byte for byte.
          out.append(text, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kavro::support
