// Quoting submitted text and shortening tool output for the transcript.
#include "kavro/tui/turn_text.hpp"

#include "kavro/support/utf8.hpp"

namespace kavro::tui {

// Each line, split at line feeds, gets "> "; a final line feed adds no empty quoted line, so "a\n"
// gives just "> a".
std::string quote_user_text(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return "> " + std::string(text);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // next differs from end only when a line feed followed, so a carriage return is dropped just
    // before one: "a\r\nb" gives "> a\n> b".
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    out += "> ";
    out += line;
    first = false;
    start = next;
  }
  return out;
}

std::string truncate_preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Cuts back to a character boundary so no UTF-8 sequence is split; "..." then makes the result
  // up to three bytes longer than limit.
  std::string out(text.substr(0, support::floor_char_boundary(text, limit)));
  out += "...";
  return out;
}

}  // namespace kavro::tui
