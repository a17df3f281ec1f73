// The interface-text catalogue: every text the full-screen interface, the slash commands, the
// `config` subcommand and the line interface show is looked up here by key, in the language
// currently selected for the whole process ("zh-CN" or "en-US").
//
// Thread safety: every function may be called from any thread. The catalogue is built once on
// the first lookup and only read afterwards; the current language is swapped as a whole, and a
// lookup works on one snapshot of it, so a concurrent switch never mixes two languages.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kavro/texts/ui_text_keys.hpp"

namespace kavro::texts {

// The rejected language name of `set_language`.
struct UnsupportedLocale {
  std::string name;
  // "unsupported locale: {name}"
  [[nodiscard]] std::string message() const;
};

// The text of `key` in the current language. A language without a table of its own is tried cut
// at its last "-", then "en-US" answers (every key is in every table). Never fails.
[[nodiscard]] std::string ui_text(UiKey key);

using UiTextArg = std::pair<std::string_view, std::string_view>;

// `ui_text(key)` with each "{name}" replaced by its value, pair by pair in the order given.
// A value inserted by one pair is not scanned again by that pair, but later pairs see it.
[[nodiscard]] std::string ui_text_args(UiKey key, std::initializer_list<UiTextArg> args);

// Switches the language at run time; only "zh-CN" and "en-US" (exactly) are accepted, anything
// else leaves the language unchanged.
[[nodiscard]] std::expected<void, UnsupportedLocale> set_language(std::string_view name);

// Sets the start-up language: "zh-CN" or "en-US" as given, any other value becomes "en-US".
// Returns the language set.
std::string init_language(std::string_view name);

[[nodiscard]] std::string current_language();

// The raw current-language cell. Until a language is set it holds "en", which no table has.
void set_locale(std::string_view name);
[[nodiscard]] std::shared_ptr<const std::string> locale();

}  // namespace kavro::texts
