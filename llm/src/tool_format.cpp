// Reading an entry's tool_format: lenient on purpose, since any unknown word means the
// current "tools" form.
#include <string>

#include "kavro/llm/provider.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::llm {

ToolFormat parse_tool_format(std::optional<std::string_view> text) {
  if (!text) return ToolFormat::kTools;
  std::string word(support::trim(*text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "function" || word == "functions" || word == "function_calling") {
    return ToolFormat::kFunctions;
  }
  return ToolFormat::kTools;
}

std::string_view tool_format_name(ToolFormat format) noexcept {
  return format == ToolFormat::kFunctions ? "Functions" : "Tools";
}

}  // namespace kavro::llm
