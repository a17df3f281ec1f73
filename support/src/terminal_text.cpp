// Escaping of control characters in text written to a terminal.
#include "kavro/support/terminal_text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>

#include "kavro/support/utf8.hpp"

namespace kavro::support {

std::string escape_control_chars(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    const bool kept = line_breaks == LineBreaks::kKeep && (cp == '\n' || cp == '\t');
    if (is_control_char(cp) && !kept) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else if (cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";  // an invalid byte must not reach the terminal raw either
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool escapes_answer(int fd) noexcept { return ::isatty(fd) == 1; }

}  // namespace kavro::support
