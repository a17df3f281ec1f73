// Each tool of a connected MCP server offered to the model as an ordinary tool, named
// "mcp_{server}_{tool}". The exposed name must stay valid for both model services (ASCII
// letters, digits, "_" and "-", at most 64 characters, unique). The tool part keeps its own
// name wherever that holds and only other characters are replaced, so "get-sum" and "get_sum"
// stay two tools; the server still receives the tool's own name.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kavro/mcp/mcp_manager.hpp"
#include "kavro/tools/registry.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::mcp {

inline constexpr std::size_t kMaxToolNameLength = 64;

// Every character that is not an ASCII letter or digit becomes one "_" (a multi-byte character
// too); letters keep their case.
[[nodiscard]] std::string sanitize_server_name(std::string_view name);
// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
[[nodiscard]] std::string sanitize_tool_name(std::string_view name);
// "mcp_{server}_{tool}" with the server part and the tool part sanitised as above.
[[nodiscard]] std::string mcp_tool_name(std::string_view server, std::string_view tool);

class McpTool final : public tools::Tool {
 public:
  McpTool(std::string name, McpToolInfo info, std::shared_ptr<McpServerConnection> connection);

  [[nodiscard]] std::string name() const override { return name_; }
  [[nodiscard]] std::string description() const override { return info_.description; }
  // A copy of the listed input schema (null when the server listed none).
  [[nodiscard]] nlohmann::json parameters() const override { return info_.input_schema; }
  // MCP tools never ask for approval.
  [[nodiscard]] bool requires_approval() const override { return false; }
  // Forwards the arguments unchanged as "tools/call". A failed request is
  // Failed(name, McpError text); a result the server marks as failed is a ToolOutput with
  // is_error set. The context is not used.
  [[nodiscard]] std::expected<tools::ToolOutput, tools::ToolError> execute(
      const nlohmann::json& args, const tools::ToolContext& ctx,
      std::stop_token stop) const override;

  [[nodiscard]] const std::string& tool_name() const { return info_.name; }

 private:
  std::string name_;
  McpToolInfo info_;
  std::shared_ptr<McpServerConnection> connection_;
};

// Appends one McpTool per tool of every server, servers in manager order, tools in list order.
// A tool whose exposed name is longer than 64 characters or already taken in the registry is
// skipped with a WARN naming it.
void register_mcp_tools(tools::ToolRegistry& registry, const McpManager& manager);

}  // namespace kavro::mcp
