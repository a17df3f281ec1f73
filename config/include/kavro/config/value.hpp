// The tree of values that configuration layers are turned into, merged and read from.
//
// toml++ cannot serve here: it has no deep merge, no unsigned or 32-bit float kinds and no way
// to tag a value with the layer that supplied it. Every value carries its layer (`Source`), so
// a read error can say where a bad value came from.
//
// Plain values; copying a tree copies it. Not synchronised: share only const trees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::config {

// The layer a value came from.
struct Source {
  enum class Kind { kDefaults, kFile, kEnvironment };
  Kind kind = Kind::kDefaults;
  // The file's path as display text (invalid UTF-8 shown as U+FFFD); empty for other kinds.
  std::string path;

  // " in {path} {name}" or " in {name}": the tail that errors append.
  [[nodiscard]] std::string describe() const;
  // The layer's name: "built-in defaults", "TOML file", "`KAVRO_` environment variable(s)".
  [[nodiscard]] std::string_view name() const noexcept;
  // How a key path is written for this layer: "agent.max_turns" for files,
  // "AGENT.MAX_TURNS" for the environment.
  [[nodiscard]] std::string key_text(const std::vector<std::string>& path) const;

  [[nodiscard]] static std::shared_ptr<const Source> defaults();
  [[nodiscard]] static std::shared_ptr<const Source> file(std::string display_path);
  [[nodiscard]] static std::shared_ptr<const Source> environment();
};

using SourcePtr = std::shared_ptr<const Source>;

// A number keeps the kind it was made with; readers convert by value, not by kind.
using Number = std::variant<std::int64_t, std::uint64_t, std::uint32_t, float, double>;

struct TableEntry;

class Value {
 public:
  enum class Kind { kString, kChar, kBool, kNumber, kEmpty, kTable, kArray };

  // An empty table with no source.
  Value() = default;

  [[nodiscard]] static Value string(std::string text, SourcePtr source = nullptr);
  [[nodiscard]] static Value character(char32_t ch, SourcePtr source = nullptr);
  [[nodiscard]] static Value boolean(bool b, SourcePtr source = nullptr);
  [[nodiscard]] static Value number(Number n, SourcePtr source = nullptr);
  [[nodiscard]] static Value empty(SourcePtr source = nullptr);
  [[nodiscard]] static Value table(SourcePtr source = nullptr);
  [[nodiscard]] static Value array(SourcePtr source = nullptr);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_table() const noexcept { return kind_ == Kind::kTable; }
  [[nodiscard]] bool is_array() const noexcept { return kind_ == Kind::kArray; }
  [[nodiscard]] const SourcePtr& source() const noexcept { return source_; }
  void set_source(SourcePtr source) { source_ = std::move(source); }

  // Contents; each is meaningful only for its kind.
  [[nodiscard]] const std::string& as_string() const noexcept { return text_; }
  [[nodiscard]] char32_t as_char() const noexcept { return ch_; }
  [[nodiscard]] bool as_bool() const noexcept { return bool_; }
  [[nodiscard]] const Number& as_number() const noexcept { return number_; }

  // Table entries, in ascending byte order of their keys, each key once.
  [[nodiscard]] const std::vector<TableEntry>& entries() const noexcept { return entries_; }
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  // Inserts or replaces the entry (a table only).
  void set(std::string key, Value value);

  // Array elements in order.
  [[nodiscard]] const std::vector<Value>& items() const noexcept { return items_; }
  void push_back(Value value);

  // Merges a higher layer into this one: where both are tables the tables merge key by key,
  // recursively; otherwise `higher` replaces this value whole (arrays included).
  void merge(Value higher);

  // Short description of the value for errors: `string "x"`, `integer -1`, `float 1.5`,
  // `boolean true`, `table`, `array`, `empty value`, `character 'c'`.
  [[nodiscard]] std::string describe() const;

 private:
  Kind kind_ = Kind::kTable;
  std::string text_;
  char32_t ch_ = 0;
  bool bool_ = false;
  Number number_{};
  std::vector<TableEntry> entries_;
  std::vector<Value> items_;
  SourcePtr source_;
};

struct TableEntry {
  std::string key;
  Value value;
};

// Defined here, where TableEntry is complete: clang instantiates Value's move constructor for
// an inline body, and with it that of std::vector<TableEntry>.
inline void Value::push_back(Value value) { items_.push_back(std::move(value)); }

}  // namespace kavro::config
