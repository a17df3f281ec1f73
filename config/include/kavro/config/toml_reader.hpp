// TOML text into the value tree, with parse errors rendered the one way all of kavro's TOML
// files report them: the position, the quoted line with a marker under the fault, then the
// fault itself. Pure functions; thread-safe. No exception escapes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kavro/config/value.hpp"

namespace kavro::config {

// Parses a whole TOML document into a table whose every value is tagged with `source`.
// Integers become signed 64-bit numbers, floats 64-bit floats; dates and times become their
// TOML text. Text that is not valid UTF-8 or not valid TOML gives the rendered message.
[[nodiscard]] std::expected<Value, std::string> parse_toml(std::string_view text,
                                                           SourcePtr source = nullptr);

// "TOML parse error at line {line}, column {column}", the quoted line with a "^" marker, then
// `description`; lines joined by "\n", no trailing line feed. `line` and `column` count from 1
// (column in characters).
[[nodiscard]] std::string format_toml_parse_error(std::string_view text, std::size_t line,
                                                  std::size_t column, std::string_view description);

}  // namespace kavro::config
