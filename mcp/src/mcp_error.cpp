// Fixed texts of McpError.
#include "kavro/mcp/mcp_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace kavro::mcp {

McpError McpError::spawn(std::string server, std::string os_text) {
  return {Kind::Spawn, std::move(server), std::move(os_text), 0};
}
McpError McpError::exited(std::string server) { return {Kind::Exited, std::move(server), {}, 0}; }
McpError McpError::io(std::string os_text) { return {Kind::Io, {}, std::move(os_text), 0}; }
McpError McpError::invalid_message(std::string json_text) {
  return {Kind::InvalidMessage, {}, std::move(json_text), 0};
}
McpError McpError::protocol(std::string server, std::string message) {
  return {Kind::Protocol, std::move(server), std::move(message), 0};
}
McpError McpError::timeout(std::uint64_t seconds) { return {Kind::Timeout, {}, {}, seconds}; }
McpError McpError::cancelled() { return {Kind::Cancelled, {}, {}, 0}; }

std::string McpError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("failed to spawn MCP server `{}`: {}", server, detail);
    case Kind::Exited:
      return fmt::format("MCP server `{}` exited unexpectedly", server);
    case Kind::Io:
      return fmt::format("MCP I/O error: {}", detail);
    case Kind::InvalidMessage:
      return fmt::format("invalid JSON-RPC message: {}", detail);
    case Kind::Protocol:
      return fmt::format("MCP protocol error on `{}`: {}", server, detail);
    case Kind::Timeout:
      return fmt::format("MCP request timed out after {}s", seconds);
    case Kind::Cancelled:
      return "MCP request cancelled";
  }
  return {};
}

}  // namespace kavro::mcp
