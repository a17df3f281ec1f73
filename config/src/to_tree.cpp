// The record as a tree of values: the lowest layer of every load. Nothing is widened or
// narrowed here, and an absent optional text becomes an empty value so it reads back absent.
#include "kavro/config/config.hpp"

namespace kavro::config {
namespace {

Value text(std::string_view s) { return Value::string(std::string(s), Source::defaults()); }
Value u32(std::uint32_t n) { return Value::number(Number{n}, Source::defaults()); }
Value u64(std::uint64_t n) { return Value::number(Number{n}, Source::defaults()); }
Value f32(float f) { return Value::number(Number{f}, Source::defaults()); }
Value flag(bool b) { return Value::boolean(b, Source::defaults()); }
Value optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : Value::empty(Source::defaults());
}
Value table() { return Value::table(Source::defaults()); }

}  // namespace

Value DefaultsConfig::to_tree() const {
  Value t = table();
  t.set("model", text(model));
  t.set("provider", text(provider));
  t.set("temperature", f32(temperature));
  t.set("max_tokens", u32(max_tokens));
  t.set("language", text(language));
  return t;
}

Value ProviderConfig::to_tree() const {
  Value t = table();
  t.set("api_key", optional_text(api_key));
  t.set("api_key_env", optional_text(api_key_env));
  t.set("base_url", optional_text(base_url));
  t.set("api_style", optional_text(api_style));
  t.set("tool_format", optional_text(tool_format));
  return t;
}

Value AgentConfig::to_tree() const {
  Value t = table();
  t.set("max_turns", u32(max_turns));
  t.set("max_tool_rounds_per_turn", u32(max_tool_rounds_per_turn));
  t.set("context_window_tokens", u32(context_window_tokens));
  t.set("compaction_threshold", f32(compaction_threshold));
  t.set("compaction_keep_messages", u32(compaction_keep_messages));
  t.set("compaction_summary_max_tokens", u32(compaction_summary_max_tokens));
  return t;
}

Value ShellToolConfig::to_tree() const {
  Value t = table();
  t.set("enabled", flag(enabled));
  t.set("timeout_secs", u64(timeout_secs));
  t.set("sandbox", text(to_string(sandbox)));
  Value list = Value::array(Source::defaults());
  for (const std::string& entry : allowlist) list.push_back(text(entry));
  t.set("allowlist", std::move(list));
  return t;
}

Value EnabledToolConfig::to_tree() const {
  Value t = table();
  t.set("enabled", flag(enabled));
  return t;
}

Value GrepToolConfig::to_tree() const {
  Value t = table();
  t.set("max_matches", u64(max_matches));
  t.set("max_files", u64(max_files));
  return t;
}

Value ToolsConfig::to_tree() const {
  Value t = table();
  t.set("shell", shell.to_tree());
  t.set("write", write.to_tree());
  t.set("web_search", web_search.to_tree());
  t.set("grep", grep.to_tree());
  return t;
}

Value UiConfig::to_tree() const {
  Value t = table();
  t.set("theme", text(to_string(theme)));
  t.set("show_tool_output", flag(show_tool_output));
  t.set("confirm_destructive", flag(confirm_destructive));
  return t;
}

Value SessionConfig::to_tree() const {
  Value t = table();
  t.set("storage", text(to_string(storage)));
  t.set("dir", text(dir));
  return t;
}

Value Config::to_tree() const {
  Value t = table();
  t.set("defaults", defaults.to_tree());
  Value map = table();
  for (const auto& [name, entry] : providers) map.set(name, entry.to_tree());
  t.set("providers", std::move(map));
  t.set("agent", agent.to_tree());
  t.set("tools", tools.to_tree());
  t.set("ui", ui.to_tree());
  t.set("session", session.to_tree());
  return t;
}

}  // namespace kavro::config
