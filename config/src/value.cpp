// The value tree: construction, lookup and the layer merge.
#include "kavro/config/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kavro/config/toml_writer.hpp"
#include "kavro/support/float_text.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config {
namespace {

// entries_ is kept sorted by key, so lookup is a binary search. The template serves both the const
// and the non-const entry vector.
template <typename Entries>
auto lower_bound_key(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const TableEntry& e, std::string_view k) { return e.key < k; });
}

}  // namespace

std::string_view Source::name() const noexcept {
  switch (kind) {
    case Kind::kDefaults:
      return "built-in defaults";
    case Kind::kFile:
      return "TOML file";
    case Kind::kEnvironment:
      return "`KAVRO_` environment variable(s)";
  }
  return "";
}

std::string Source::describe() const {
  // A file source names its path, for example " in /home/u/config.toml TOML file". The other kinds
  // give only their name.
  if (kind == Kind::kFile) return fmt::format(" in {} {}", path, name());
  return fmt::format(" in {}", name());
}

// Joins the path with dots. For an environment source, ASCII letters are upper-cased, so {"agent",
// "max_turns"} is shown as AGENT.MAX_TURNS.
std::string Source::key_text(const std::vector<std::string>& path) const {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  if (kind == Kind::kEnvironment) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

SourcePtr Source::defaults() {
  // The defaults and environment sources are single static instances handed out to every caller.
  // Each file() call makes a new one.
  static const SourcePtr source = std::make_shared<const Source>(Source{Kind::kDefaults, {}});
  return source;
}

SourcePtr Source::file(std::string display_path) {
  return std::make_shared<const Source>(Source{Kind::kFile, std::move(display_path)});
}

SourcePtr Source::environment() {
  static const SourcePtr source = std::make_shared<const Source>(Source{Kind::kEnvironment, {}});
  return source;
}

Value Value::string(std::string text, SourcePtr source) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  v.source_ = std::move(source);
  return v;
}

Value Value::character(char32_t ch, SourcePtr source) {
  Value v;
  v.kind_ = Kind::kChar;
  v.ch_ = ch;
  v.source_ = std::move(source);
  return v;
}

Value Value::boolean(bool b, SourcePtr source) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  v.source_ = std::move(source);
  return v;
}

Value Value::number(Number n, SourcePtr source) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = n;
  v.source_ = std::move(source);
  return v;
}

Value Value::empty(SourcePtr source) {
  Value v;
  v.kind_ = Kind::kEmpty;
  v.source_ = std::move(source);
  return v;
}

Value Value::table(SourcePtr source) {
  Value v;
  v.kind_ = Kind::kTable;
  v.source_ = std::move(source);
  return v;
}

Value Value::array(SourcePtr source) {
  Value v;
  v.kind_ = Kind::kArray;
  v.source_ = std::move(source);
  return v;
}

const Value* Value::find(std::string_view key) const {
  auto it = lower_bound_key(entries_, key);
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

// The non-const overload reuses the const lookup, so the search logic exists only once.
Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// Inserting at the lower_bound position keeps entries_ sorted. An existing key has its value
// replaced, source included, and no duplicate entry is ever added.
void Value::set(std::string key, Value value) {
  auto it = lower_bound_key(entries_, key);
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    entries_.insert(it, TableEntry{std::move(key), std::move(value)});
  }
}

// If either side is not a table, the higher value replaces this one outright, so an array or
// scalar is never merged element-wise. Two tables merge key by key, recursively. For example,
// lower {agent={max_turns=50, context_window_tokens=128000}} merged with higher
// {agent={max_turns=2}} gives {agent={context_window_tokens=128000, max_turns=2}}.
void Value::merge(Value higher) {
  if (kind_ != Kind::kTable || higher.kind_ != Kind::kTable) {
    *this = std::move(higher);
    return;
  }
  for (TableEntry& entry : higher.entries_) {
    if (Value* mine = find(entry.key)) {
      mine->merge(std::move(entry.value));
    } else {
      set(std::move(entry.key), std::move(entry.value));
    }
  }
  // The merged table as a whole now comes from the higher layer too.
  if (higher.source_) source_ = std::move(higher.source_);
}

// Renders a one-phrase text of the value. Strings are shown with the same quoting the writer uses,
// floats in the writer's float format, and integers in plain digits.
std::string Value::describe() const {
  switch (kind_) {
    case Kind::kString:
      return "string " + toml_quote(text_);
    case Kind::kChar: {
      std::string s;
      support::append_utf8(s, ch_);
      return fmt::format("character '{}'", s);
    }
    case Kind::kBool:
      return fmt::format("boolean {}", bool_ ? "true" : "false");
    case Kind::kNumber:
      return std::visit(
          [](auto n) -> std::string {
            using T = decltype(n);
            if constexpr (std::is_floating_point_v<T>) {
              return "float " + support::format_toml_float(static_cast<double>(n));
            } else {
              return fmt::format("integer {}", n);
            }
          },
          number_);
    case Kind::kEmpty:
      return "empty value";
    case Kind::kTable:
      return "table";
    case Kind::kArray:
      return "array";
  }
  return {};
}

}  // namespace kavro::config
