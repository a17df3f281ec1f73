// Line-by-line TOML output in a fixed layout: a table header, then its keys in the order
// written. Shared by the configuration writer's field table and nothing else.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/config/toml_writer.hpp"
#include "kavro/support/float_text.hpp"

namespace kavro::config::detail {

class TomlEmitter {
 public:
  // Each path segment goes through toml_key, so a segment with a character outside A–Z, a–z, 0–9,
  // '_' and '-' is quoted. For example, {"providers", "my.api"} gives [providers."my.api"].
  void table(const std::vector<std::string_view>& path) {
    std::string header = "[";
    bool first = true;
    for (std::string_view key : path) {
      if (!first) header += '.';
      header += toml_key(key);
      first = false;
    }
    header += "]\n";
    // The blank line goes only before a second or later header, so the first section starts the
    // output without a leading newline.
    if (!out_.empty()) out_ += '\n';
    out_ += header;
  }

  // value_text is appended as is, so callers must pass text that is already valid TOML, such as a
  // quoted string or an array literal.
  void raw(std::string_view key, std::string_view value_text) {
    out_ += toml_key(key);
    out_ += " = ";
    out_ += value_text;
    out_ += '\n';
  }
  void string(std::string_view key, std::string_view value) { raw(key, toml_quote(value)); }
  void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  void u32(std::string_view key, std::uint32_t value) { raw(key, std::to_string(value)); }
  // TOML integers are signed 64-bit, so a value above 9223372036854775807 writes nothing and
  // returns an error. [[nodiscard]] keeps callers from dropping that error.
  [[nodiscard]] std::optional<TomlWriteError> u64(std::string_view key, std::uint64_t value) {
    constexpr std::uint64_t kMaxTomlInteger =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value > kMaxTomlInteger) {
      return TomlWriteError{
          fmt::format("u64 value {} for key \"{}\" is out of range for a TOML integer (at most {})",
                      value, key, kMaxTomlInteger)};
    }
    raw(key, std::to_string(value));
    return std::nullopt;
  }
  void f32(std::string_view key, float value) {
    double wide = static_cast<double>(value);
    // fabs clears the sign bit, so a NaN of either sign gives the same text.
    if (std::isnan(wide)) wide = std::fabs(wide);  // NaN is written without its sign
    raw(key, support::format_toml_float(wide));
  }
  // Zero or one item stays on one line, as [] or ["a"]. Two or more go one per line, indented four
  // spaces, each with a trailing comma: ["git", "ls"] becomes "[\n    \"git\",\n    \"ls\",\n]".
  void string_array(std::string_view key, const std::vector<std::string>& items) {
    if (items.size() < 2) {
      raw(key, items.empty() ? "[]" : "[" + toml_quote(items.front()) + "]");
      return;
    }
    std::string text = "[\n";
    for (const std::string& item : items) text += "    " + toml_quote(item) + ",\n";
    text += "]";
    raw(key, text);
  }

  // The buffer is moved out, so this is meant to be called once, after the last key.
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace kavro::config::detail
