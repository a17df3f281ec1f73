// Splitting a SKILL.md into its front matter and body; shared by discovery and read_body.
#pragma once

#include <optional>
#include <string_view>

namespace kavro::config::detail {

struct FrontMatterSplit {
  std::optional<std::string_view> front_matter;
  std::string_view body;
};

// Views into `text`: leading U+FEFF marks are dropped; front matter is what lies between a
// leading "---" and the first "\n---" after it; the body follows that "\n---" with its leading
// line feeds removed. Without both markers the body is the whole text after the marks.
[[nodiscard]] FrontMatterSplit split_front_matter(std::string_view text);

}  // namespace kavro::config::detail
