// The record as a tree of values: the lowest layer of every load, by the key table in
// record_fields.hpp.
#include "kavro/config/config.hpp"
#include "record_fields.hpp"

namespace kavro::config {

Value DefaultsConfig::to_tree() const { return detail::record_to_tree(*this); }
Value ProviderConfig::to_tree() const { return detail::record_to_tree(*this); }
Value AgentConfig::to_tree() const { return detail::record_to_tree(*this); }
Value ShellToolConfig::to_tree() const { return detail::record_to_tree(*this); }
Value EnabledToolConfig::to_tree() const { return detail::record_to_tree(*this); }
Value GrepToolConfig::to_tree() const { return detail::record_to_tree(*this); }
Value ToolsConfig::to_tree() const { return detail::record_to_tree(*this); }
Value UiConfig::to_tree() const { return detail::record_to_tree(*this); }
Value SessionConfig::to_tree() const { return detail::record_to_tree(*this); }
Value Config::to_tree() const { return detail::record_to_tree(*this); }

}  // namespace kavro::config
