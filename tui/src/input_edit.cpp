// Character boundaries and paste normalisation for the input editor.
#include "kavro/tui/input_edit.hpp"

#include <algorithm>

namespace kavro::tui {
namespace {

// A byte of the form 10xxxxxx continues a UTF-8 sequence; masking with 0xC0 keeps only its top two
// bits to test that.
bool is_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

// Steps back over continuation bytes to the lead byte of the character before `index`. An index
// past the end counts as the end, and 0 stays 0. For "aé" (bytes a, C3, A9), 3 gives 1.
std::size_t prev_char_boundary(std::string_view text, std::size_t index) noexcept {
  std::size_t i = std::min(index, text.size());
  if (i == 0) return 0;
  --i;
  while (i > 0 && is_continuation(text[i])) --i;
  return i;
}

std::size_t next_char_boundary(std::string_view text, std::size_t index) noexcept {
  if (index >= text.size()) return text.size();
  std::size_t i = index + 1;
  while (i < text.size() && is_continuation(text[i])) ++i;
  return i;
}

std::string normalize_paste(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone '\r' and a "\r\n" pair each become one '\n', so "a\r\nb\rc" becomes "a\nb\nc" and no
    // pasted line end doubles.
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kavro::tui
