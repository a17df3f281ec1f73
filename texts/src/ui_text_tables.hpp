// The constant key/text tables behind the UI-text catalogue, one per language.
#pragma once

#include <array>
#include <string_view>

namespace kavro::texts::detail {

struct UiTextEntry {
  std::string_view key;
  std::string_view text;
};

inline constexpr std::size_t kUiTextKeyCount = 88;

extern const std::array<UiTextEntry, kUiTextKeyCount> kEnUsTexts;
extern const std::array<UiTextEntry, kUiTextKeyCount> kZhCnTexts;

}  // namespace kavro::texts::detail
