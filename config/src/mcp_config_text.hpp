// The MCP server file's text: reading it into the list, the written layout, and the template.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kavro/config/mcp_config.hpp"

namespace kavro::config::detail {

// The MCP server file created by `mcp init`.
[[nodiscard]] std::string_view mcp_template();

// The list, or the reader's message (TOML syntax, or the first shape fault in file order,
// with its line, column and key path).
[[nodiscard]] std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text);

// The whole file for a list: one [[servers]] block per server, lists of two or more elements
// one element a line.
[[nodiscard]] std::string mcp_config_to_toml(const McpConfig& config);

}  // namespace kavro::config::detail
