// MCP tools as ordinary tools, and their registration after the built-in ones.
#include "kavro/mcp/mcp_tool.hpp"

#include <utility>

#include "kavro/support/utf8.hpp"
#include "mcp_log.hpp"

namespace kavro::mcp {
namespace {

// Turns each tool of each connected server into a McpTool named mcp_<server>_<tool>, where every
// character outside the allowed set becomes '_'. Each tool is registered unless its name is too
// long or already taken. McpTool::execute sends the arguments through the server's connection
// under the tool's original, unsanitised name, and turns the answer into tool output.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `name` with every character that `keep` refuses (all non-ASCII ones among them) as '_'.
template <typename Keep>
std::string keep_or_underscore(std::string_view name, Keep keep) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = support::decode_utf8(name, pos);
    // Each decoded character adds exactly one output byte, so the result never contains non-ASCII
    // bytes.
    out += keep(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace

std::string sanitize_server_name(std::string_view name) {
  return keep_or_underscore(name, is_ascii_alnum);
}

std::string sanitize_tool_name(std::string_view name) {
  return keep_or_underscore(name,
                            [](char32_t c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// Server names keep only letters and digits, while tool names also keep '_' and '-'. Server
// "my-srv" with tool "read file" gives "mcp_my_srv_read_file". Distinct servers such as "a.b" and
// "a_b" map to the same prefix, and registration catches the clash.
std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  return "mcp_" + sanitize_server_name(server) + "_" + sanitize_tool_name(tool);
}

McpTool::McpTool(std::string name, McpToolInfo info,
                 std::shared_ptr<McpServerConnection> connection)
    : name_(std::move(name)), info_(std::move(info)), connection_(std::move(connection)) {}

// Cancellation stays a cancellation, while any other failure becomes failed under the registered
// name. The server's isError flag becomes the output's error flag.
std::expected<tools::ToolOutput, tools::ToolError> McpTool::execute(
    const nlohmann::json& args, const tools::ToolContext& /*ctx*/, std::stop_token stop) const {
  auto result = connection_->call_tool(info_.name, args, stop);
  if (!result) {
    if (result.error().is_cancelled()) return std::unexpected(tools::ToolError::cancelled());
    return std::unexpected(tools::ToolError::failed(name_, result.error().message()));
  }
  return tools::ToolOutput{tool_result_text(*result), result->is_error};
}

// Servers and tools are taken in manager order, so the first of two colliding names is registered
// and later ones are logged and skipped. The length check counts bytes, which equal characters
// here because sanitised names are ASCII only.
void register_mcp_tools(tools::ToolRegistry& registry, const McpManager& manager) {
  for (const auto& connection : manager.servers()) {
    for (const McpToolInfo& info : connection->tools()) {
      std::string name = mcp_tool_name(connection->name(), info.name);
      const char* reason = nullptr;
      if (name.size() > kMaxToolNameLength) {
        reason = "name longer than 64 characters";
      } else if (registry.get(name) != nullptr) {
        reason = "duplicate name";
      }
      if (reason != nullptr) {
        mcp_logger(kManagerTarget)
            ->warn("skipping MCP tool server={} tool={} name={} reason={}", connection->name(),
                   info.name, name, reason);
        continue;
      }
      registry.register_tool(std::make_unique<McpTool>(std::move(name), info, connection));
    }
  }
}

}  // namespace kavro::mcp
