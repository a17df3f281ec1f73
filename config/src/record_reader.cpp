// Reads a merged tree of values into the typed record, by the key table in record_fields.hpp.
#include "kavro/config/config.hpp"
#include "record_fields.hpp"

namespace kavro::config {

// Returns read_record's result as it stands, success or ReadError, with no check of its own. Every
// from_tree below follows this pattern and differs only in the record type it passes, so a change
// to what a type reads goes in record_fields.hpp, not here.
std::expected<DefaultsConfig, ReadError> DefaultsConfig::from_tree(const Value& value) {
  return detail::read_record<DefaultsConfig>(value);
}

std::expected<ProviderConfig, ReadError> ProviderConfig::from_tree(const Value& value) {
  return detail::read_record<ProviderConfig>(value);
}

std::expected<AgentConfig, ReadError> AgentConfig::from_tree(const Value& value) {
  return detail::read_record<AgentConfig>(value);
}

std::expected<ShellToolConfig, ReadError> ShellToolConfig::from_tree(const Value& value) {
  return detail::read_record<ShellToolConfig>(value);
}

std::expected<EnabledToolConfig, ReadError> EnabledToolConfig::from_tree(const Value& value) {
  return detail::read_record<EnabledToolConfig>(value);
}

std::expected<GrepToolConfig, ReadError> GrepToolConfig::from_tree(const Value& value) {
  return detail::read_record<GrepToolConfig>(value);
}

std::expected<ToolsConfig, ReadError> ToolsConfig::from_tree(const Value& value) {
  return detail::read_record<ToolsConfig>(value);
}

std::expected<UiConfig, ReadError> UiConfig::from_tree(const Value& value) {
  return detail::read_record<UiConfig>(value);
}

std::expected<SessionConfig, ReadError> SessionConfig::from_tree(const Value& value) {
  return detail::read_record<SessionConfig>(value);
}

// The top-level Config goes through the same single template call as the types above, with no
// extra step here.
std::expected<Config, ReadError> Config::from_tree(const Value& value) {
  return detail::read_record<Config>(value);
}

}  // namespace kavro::config
