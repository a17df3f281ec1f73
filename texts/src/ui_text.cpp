// Lookup, fallback and placeholder filling of the interface-text catalogue.
#include "kavro/texts/ui_text.hpp"

#include <array>
#include <mutex>

#include "ui_text_tables.hpp"

namespace kavro::texts {
namespace {

using Table = std::array<detail::UiTextEntry, detail::kUiTextKeyCount>;

// The table of `language`, or none when the catalogue has no table for it.
const Table* table_of(std::string_view language) {
  if (language == "en-US") return &detail::kEnUsTexts;
  if (language == "zh-CN") return &detail::kZhCnTexts;
  return nullptr;
}

// A plain lock rather than std::atomic<std::shared_ptr>: GCC 12's version releases its internal
// lock after a load without release ordering, so a load and a later store are not ordered and
// ThreadSanitizer rightly reports the pair. The lock is held only to copy the pointer.
struct LocaleCell {
  std::mutex mutex;
  std::shared_ptr<const std::string> value = std::make_shared<const std::string>("en");
};

LocaleCell& locale_cell() {
  static LocaleCell cell;
  return cell;
}

bool is_supported(std::string_view name) { return name == "zh-CN" || name == "en-US"; }

// Drops the last "-part" and then any trailing "-x" private-use markers, so "de-CH-x-test"
// becomes "de-CH".
std::string_view parent_language(std::string_view language) {
  language = language.substr(0, language.rfind('-'));
  while (language.ends_with("-x")) language.remove_suffix(2);
  return language;
}

}  // namespace

std::string UnsupportedLocale::message() const { return "unsupported locale: " + name; }

std::string ui_text(UiKey key) {
  const auto snapshot = locale();
  const Table* table = table_of(*snapshot);
  for (std::string_view candidate = *snapshot;
       !table && candidate.find('-') != std::string_view::npos;) {
    candidate = parent_language(candidate);
    table = table_of(candidate);
  }
  if (!table) table = &detail::kEnUsTexts;
  return std::string((*table)[key.index()].text);
}

std::string ui_text_args(UiKey key, std::initializer_list<UiTextArg> args) {
  std::string text = ui_text(key);
  for (const auto& [name, value] : args) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern += '{';
    pattern += name;
    pattern += '}';
    std::string filled;
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, from)) {
      filled.append(text, from, at - from);
      filled += value;
      from = at + pattern.size();
    }
    if (from == 0) continue;
    filled.append(text, from);
    text = std::move(filled);
  }
  return text;
}

std::expected<void, UnsupportedLocale> set_language(std::string_view name) {
  if (!is_supported(name)) return std::unexpected(UnsupportedLocale{std::string(name)});
  set_locale(name);
  return {};
}

std::string init_language(std::string_view name) {
  const std::string chosen = is_supported(name) ? std::string(name) : std::string("en-US");
  set_locale(chosen);
  return chosen;
}

std::string current_language() { return *locale(); }

void set_locale(std::string_view name) {
  auto next = std::make_shared<const std::string>(name);
  auto& cell = locale_cell();
  const std::scoped_lock lock(cell.mutex);
  cell.value.swap(next);
}

std::shared_ptr<const std::string> locale() {
  auto& cell = locale_cell();
  const std::scoped_lock lock(cell.mutex);
  return cell.value;
}

}  // namespace kavro::texts
