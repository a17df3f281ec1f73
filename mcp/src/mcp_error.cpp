// Fixed texts of McpError.
#include "kavro/mcp/mcp_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace kavro::mcp {

// Each named constructor fills kind, server, detail and seconds, leaving the fields its kind does
// not use empty or zero. message() turns a value into one line of text chosen by kind.
McpError McpError::spawn(std::string server, std::string os_text) {
  return {Kind::kSpawn, std::move(server), std::move(os_text), 0};
}
McpError McpError::exited(std::string server) { return {Kind::kExited, std::move(server), {}, 0}; }
McpError McpError::io(std::string os_text) { return {Kind::kIo, {}, std::move(os_text), 0}; }
McpError McpError::invalid_message(std::string json_text) {
  return {Kind::kInvalidMessage, {}, std::move(json_text), 0};
}
McpError McpError::protocol(std::string server, std::string message) {
  return {Kind::kProtocol, std::move(server), std::move(message), 0};
}
McpError McpError::timeout(std::uint64_t seconds) { return {Kind::kTimeout, {}, {}, seconds}; }
McpError McpError::cancelled() { return {Kind::kCancelled, {}, {}, 0}; }

// Each case reads only the fields its kind sets; timeout(2), for example, gives "MCP request timed
// out after 2s". The final return is reached only for a kind value outside the listed ones.
std::string McpError::message() const {
  switch (kind) {
    case Kind::kSpawn:
      return fmt::format("failed to spawn MCP server `{}`: {}", server, detail);
    case Kind::kExited:
      return fmt::format("MCP server `{}` exited unexpectedly", server);
    case Kind::kIo:
      return fmt::format("MCP I/O error: {}", detail);
    case Kind::kInvalidMessage:
      return fmt::format("invalid JSON-RPC message: {}", detail);
    case Kind::kProtocol:
      return fmt::format("MCP protocol error on `{}`: {}", server, detail);
    case Kind::kTimeout:
      return fmt::format("MCP request timed out after {}s", seconds);
    case Kind::kCancelled:
      return "MCP request cancelled";
  }
  return {};
}

}  // namespace kavro::mcp
