// The layered reader's error: what failed while gathering the layers or reading the merged
// tree into the record, with the failing key and the layer that supplied the value.
// Plain owned data; safe to move to another thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavro/config/value.hpp"

namespace kavro::config {

struct ReadError {
  enum class Kind {
    kMessage,         // a layer could not be gathered (file unreadable, not TOML, ...)
    kInvalidType,     // `found` and `expected`
    kInvalidValue,    // `found` and `expected`
    kInvalidLength,   // `length` and `expected`
    kUnknownVariant,  // `found` (the text) and `variants`
    kMissingField,    // `found` (the key)
  };

  Kind kind = Kind::kMessage;
  std::string found;     // description of the value found, the unknown text or the field
  std::string expected;  // expected text, e.g. "u32", "struct ShellToolConfig with 4 elements"
  std::size_t length = 0;
  std::vector<std::string> variants;
  std::string text;  // kMessage: the whole description
  // Keys from the root to the failing value, outermost first; array positions in decimal.
  std::vector<std::string> path;
  SourcePtr source;

  [[nodiscard]] static ReadError message(std::string text, SourcePtr source = nullptr);
  [[nodiscard]] static ReadError invalid_type(const Value& found, std::string expected);
  [[nodiscard]] static ReadError invalid_value(const Value& found, std::string expected);
  [[nodiscard]] static ReadError invalid_length(std::size_t length, std::string expected);
  [[nodiscard]] static ReadError unknown_variant(std::string found,
                                                 std::vector<std::string> variants);
  [[nodiscard]] static ReadError missing_field(std::string key);

  // What went wrong, without key and layer.
  [[nodiscard]] std::string description() const;
  // The description, then ` for key "{key}"` when a path is known, then the layer's
  // " in ..." when the source is known.
  [[nodiscard]] std::string to_string() const;

  // Builders used while unwinding a read.
  ReadError&& with_prefix(std::string key) &&;
  ReadError&& with_source_if_unset(const SourcePtr& s) &&;
};

// Several errors of one load, each rendered on its own line.
[[nodiscard]] std::string render_read_errors(const std::vector<ReadError>& errors);

}  // namespace kavro::config
