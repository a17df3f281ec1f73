// The records an MCP server sends back (a listed tool, a tools/call result and its content
// blocks), read strictly from JSON so a malformed answer is reported instead of half-used.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavro::mcp {

// One tool as "tools/list" returns it.
struct McpToolInfo {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // null when the server listed none; never validated

  // Reads an object by key ("name", "description", "inputSchema"; other keys ignored) or an
  // array of two or three elements in that order. Error: the reader's text (for example
  // "missing field `description`").
  [[nodiscard]] static std::expected<McpToolInfo, std::string> from_value(
      const nlohmann::json& value);
};

struct McpContentBlock {
  std::string type;  // "" when absent
  std::string text;  // "" when absent

  [[nodiscard]] static std::expected<McpContentBlock, std::string> from_value(
      const nlohmann::json& value);
};

struct McpToolCallResult {
  std::vector<McpContentBlock> content;
  bool is_error = false;  // the server marks the result as failed ("isError")

  [[nodiscard]] static std::expected<McpToolCallResult, std::string> from_value(
      const nlohmann::json& value);
};

// The texts of the "text" blocks (and of blocks without a type), joined by "\n"; other blocks
// (images, resources) are dropped.
[[nodiscard]] std::string tool_result_text(const McpToolCallResult& result);

}  // namespace kavro::mcp
