// The TOML text of a configuration record in its fixed layout (sections and keys in the order
// of the key table, absent values left out), and the quoting every written form shares.
#include "kavro/config/toml_writer.hpp"

#include <fmt/format.h>

#include "kavro/support/utf8.hpp"
#include "record_fields.hpp"

namespace kavro::config {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string toml_quote(std::string_view text) {
  // Keeps text readable; only what a basic string cannot hold is escaped. Invalid UTF-8
  // cannot appear in TOML at all, so it is replaced rather than written through.
  const std::string valid = support::to_utf8_lossy(text);
  std::string out = "\"";
  for (const char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (const char c : key) bare = bare && is_bare_key_char(c);
  return bare ? std::string(key) : toml_quote(key);
}

std::expected<std::string, TomlWriteError> config_to_toml(const Config& config,
                                                          TomlWriteOptions options) {
  detail::TomlEmitter out;
  detail::EmitContext context{out, options, {}};
  if (auto err = detail::emit_record(context, config)) return std::unexpected(*err);
  return out.take();
}

}  // namespace kavro::config
