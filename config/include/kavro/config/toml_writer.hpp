// The TOML text of a configuration record, as `config show` prints it, and the small pieces
// of TOML writing that other written forms share.
//
// toml++'s own writer sorts keys, single-quotes strings and writes exponents, so the written
// forms are made by this small emitter instead. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kavro/config/config.hpp"

namespace kavro::config {

// The writer's error; its message names what could not be written.
struct TomlWriteError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

struct TomlWriteOptions {
  // Writes a non-blank `api_key` as kMaskedSecret, for showing the text to a person.
  // Leave off wherever the text must read back to the same record.
  bool mask_secrets = false;
};

inline constexpr std::string_view kMaskedSecret = "********";

// Sections and keys in declared order, absent optional values left out, floats widened to
// 64 bits, arrays of two or more elements one element a line. Fails only for an unsigned
// 64-bit value above 9223372036854775807, which a TOML integer cannot hold.
[[nodiscard]] std::expected<std::string, TomlWriteError> config_to_toml(
    const Config& config, TomlWriteOptions options = {});

// A TOML basic string that reads back as `text` (double quotes; escapes only where needed).
[[nodiscard]] std::string toml_quote(std::string_view text);
// `key` bare when it is made only of ASCII letters, digits, '_' and '-' (and not empty),
// else quoted.
[[nodiscard]] std::string toml_key(std::string_view key);

}  // namespace kavro::config
