// The TOML text of a configuration record in its fixed layout: sections and keys in declared
// order, absent values left out, floats widened to 64 bits and written without exponents.
#include "kavro/config/toml_writer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kavro/support/float_text.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config {
namespace {

constexpr std::uint64_t kMaxTomlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Collects tables and their key lines; a table's text is written when the next one starts.
class Emitter {
 public:
  void table(std::initializer_list<std::string_view> path) {
    std::string header = "[";
    bool first = true;
    for (std::string_view key : path) {
      if (!first) header += '.';
      header += toml_key(key);
      first = false;
    }
    header += "]\n";
    if (!out_.empty()) out_ += '\n';
    out_ += header;
  }

  void raw(std::string_view key, std::string_view value_text) {
    out_ += toml_key(key);
    out_ += " = ";
    out_ += value_text;
    out_ += '\n';
  }
  void string(std::string_view key, std::string_view value) { raw(key, toml_quote(value)); }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
  }
  void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  void u32(std::string_view key, std::uint32_t value) { raw(key, std::to_string(value)); }
  std::optional<TomlWriteError> u64(std::string_view key, std::uint64_t value) {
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
    if (std::isnan(wide)) wide = std::fabs(wide);  // NaN is written without its sign
    raw(key, support::format_toml_float(wide));
  }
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

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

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
  Emitter e;
  const DefaultsConfig& d = config.defaults;
  e.table({"defaults"});
  e.string("model", d.model);
  e.string("provider", d.provider);
  e.f32("temperature", d.temperature);
  e.u32("max_tokens", d.max_tokens);
  e.string("language", d.language);

  // A table without keys is still written, as its header alone.
  if (config.providers.empty()) e.table({"providers"});
  for (const auto& [name, p] : config.providers) {
    e.table({"providers", name});
    if (options.mask_secrets && p.api_key && !support::trim(*p.api_key).empty()) {
      e.string("api_key", kMaskedSecret);
    } else {
      e.optional_string("api_key", p.api_key);
    }
    e.optional_string("api_key_env", p.api_key_env);
    e.optional_string("base_url", p.base_url);
    e.optional_string("api_style", p.api_style);
    e.optional_string("tool_format", p.tool_format);
  }

  const AgentConfig& a = config.agent;
  e.table({"agent"});
  e.u32("max_turns", a.max_turns);
  e.u32("max_tool_rounds_per_turn", a.max_tool_rounds_per_turn);
  e.u32("context_window_tokens", a.context_window_tokens);
  e.f32("compaction_threshold", a.compaction_threshold);
  e.u32("compaction_keep_messages", a.compaction_keep_messages);
  e.u32("compaction_summary_max_tokens", a.compaction_summary_max_tokens);

  const ToolsConfig& t = config.tools;
  e.table({"tools", "shell"});
  e.boolean("enabled", t.shell.enabled);
  if (auto err = e.u64("timeout_secs", t.shell.timeout_secs)) return std::unexpected(*err);
  e.string("sandbox", to_string(t.shell.sandbox));
  e.string_array("allowlist", t.shell.allowlist);
  e.table({"tools", "write"});
  e.boolean("enabled", t.write.enabled);
  e.table({"tools", "web_search"});
  e.boolean("enabled", t.web_search.enabled);
  e.table({"tools", "grep"});
  if (auto err = e.u64("max_matches", t.grep.max_matches)) return std::unexpected(*err);
  if (auto err = e.u64("max_files", t.grep.max_files)) return std::unexpected(*err);

  e.table({"ui"});
  e.string("theme", to_string(config.ui.theme));
  e.boolean("show_tool_output", config.ui.show_tool_output);
  e.boolean("confirm_destructive", config.ui.confirm_destructive);

  e.table({"session"});
  e.string("storage", to_string(config.session.storage));
  e.string("dir", config.session.dir);
  return e.take();
}

}  // namespace kavro::config
