// Temporary: parts not built yet.
#include "kavro/config/load.hpp"
#include "kavro/config/toml_reader.hpp"
#include "kavro/config/toml_writer.hpp"

namespace kavro::config {
namespace {
// Shared by every stub below that returns a ReadError or wraps one.
ReadError todo() { return ReadError::message("not implemented yet"); }
}  // namespace
// Each from_tree ignores the tree and returns the error, whatever the input.
std::expected<DefaultsConfig, ReadError> DefaultsConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<ProviderConfig, ReadError> ProviderConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<AgentConfig, ReadError> AgentConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<ShellToolConfig, ReadError> ShellToolConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<EnabledToolConfig, ReadError> EnabledToolConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<GrepToolConfig, ReadError> GrepToolConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<ToolsConfig, ReadError> ToolsConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<UiConfig, ReadError> UiConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<SessionConfig, ReadError> SessionConfig::from_tree(const Value&) {
  return std::unexpected(todo());
}
std::expected<Config, ReadError> Config::from_tree(const Value&) { return std::unexpected(todo()); }
// Ignores its options and fails at once, with the message wrapped by ConfigError::load.
std::expected<LoadedConfig, ConfigError> Config::load(const LoadOptions&) {
  return std::unexpected(ConfigError::load(todo()));
}
// Writing produces no TOML, only its own error carrying the same message text.
std::expected<std::string, TomlWriteError> config_to_toml(const Config&, TomlWriteOptions) {
  return std::unexpected(TomlWriteError{"not implemented yet"});
}
// Puts double quotes around the text exactly as given; toml_key below returns the key unchanged.
std::string toml_quote(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string toml_key(std::string_view key) { return std::string(key); }
// Parsing always fails with the message as a plain string, whatever the text or source.
std::expected<Value, std::string> parse_toml(std::string_view, SourcePtr) {
  return std::unexpected(std::string("not implemented yet"));
}
// Returns only its last argument as text and ignores the other three.
std::string format_toml_parse_error(std::string_view, std::size_t, std::size_t,
                                    std::string_view d) {
  return std::string(d);
}
}  // namespace kavro::config
