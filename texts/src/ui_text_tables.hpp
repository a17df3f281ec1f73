// The constant key/text tables behind the UI-text catalogue, one per language.
#pragma once

#include <array>
#include <string_view>

#include "kavro/texts/ui_text_keys.hpp"

namespace kavro::texts::detail {

struct UiTextEntry {
  std::string_view key;
  std::string_view text;
};

inline constexpr std::size_t kUiTextKeyCount = kUiTextKeys.size();

extern const std::array<UiTextEntry, kUiTextKeyCount> kEnUsTexts;
extern const std::array<UiTextEntry, kUiTextKeyCount> kZhCnTexts;

// True when `table` holds exactly the keys of `kUiTextKeys`, in their order.
constexpr bool matches_key_list(const std::array<UiTextEntry, kUiTextKeyCount>& table) {
  for (std::size_t i = 0; i < kUiTextKeyCount; ++i) {
    if (table[i].key != kUiTextKeys[i]) return false;
  }
  return true;
}

}  // namespace kavro::texts::detail
