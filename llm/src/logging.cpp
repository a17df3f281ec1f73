// Cut at a character boundary so a shortened value is still valid UTF-8.
#include "kavro/llm/logging.hpp"

#include <fmt/format.h>

#include "kavro/support/utf8.hpp"

namespace kavro::llm {

std::string truncate_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}… [truncated, total {} bytes]", support::cut_at_char_boundary(text, limit),
                     text.size());
}

}  // namespace kavro::llm
