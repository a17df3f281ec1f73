// Lookup, fallback and placeholder filling of the interface-text catalogue.
#include "kavro/texts/ui_text.hpp"

#include <mutex>
#include <unordered_map>

#include "ui_text_tables.hpp"

namespace kavro::texts {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

class UiTextBackend {
 public:
  void add(std::string_view language, Table table) { tables_.emplace(language, std::move(table)); }

  [[nodiscard]] const std::string_view* translate(std::string_view language,
                                                  std::string_view key) const {
    const auto lang = tables_.find(language);
    if (lang == tables_.end()) return nullptr;
    const auto text = lang->second.find(key);
    return text == lang->second.end() ? nullptr : &text->second;
  }

 private:
  std::unordered_map<std::string_view, Table> tables_;
};

template <std::size_t N>
Table make_table(const std::array<detail::UiTextEntry, N>& entries) {
  Table table;
  table.reserve(N);
  for (const auto& entry : entries) table.emplace(entry.key, entry.text);
  return table;
}

UiTextBackend build_ui_texts() {
  UiTextBackend backend;
  backend.add("en-US", make_table(detail::kEnUsTexts));
  backend.add("zh-CN", make_table(detail::kZhCnTexts));
  return backend;
}

const UiTextBackend& backend() {
  static const UiTextBackend instance = build_ui_texts();
  return instance;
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

std::string ui_text(std::string_view key) {
  const auto snapshot = locale();
  const std::string_view language = *snapshot;
  const auto& texts = backend();
  if (const auto* text = texts.translate(language, key)) return std::string(*text);
  for (std::string_view candidate = language; candidate.find('-') != std::string_view::npos;) {
    candidate = parent_language(candidate);
    if (const auto* text = texts.translate(candidate, key)) return std::string(*text);
  }
  if (const auto* text = texts.translate("en-US", key)) return std::string(*text);
  if (language.empty()) return std::string(key);
  std::string missing(language);
  missing += '.';
  missing += key;
  return missing;
}

std::string ui_text_args(std::string_view key, std::initializer_list<UiTextArg> args) {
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
