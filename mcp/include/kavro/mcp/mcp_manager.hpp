// The MCP servers of one run: connected once at start-up from the MCP server file, shared by
// the run, the agents' MCP tools and the task tool. A server's process lives until the last
// holder of its connection lets go.
//
// Thread safety: a connection serialises its callers (one whole request at a time, in arrival
// order); calls to different servers never wait for each other. The manager itself is
// read-only after construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/mcp/fair_mutex.hpp"
#include "kavro/mcp/mcp_client.hpp"
#include "kavro/mcp/mcp_error.hpp"
#include "kavro/mcp/mcp_types.hpp"

namespace kavro::config {
struct McpServer;
}  // namespace kavro::config

namespace kavro::mcp {

// One connected server.
class McpServerConnection {
 public:
  McpServerConnection(std::string name, std::vector<McpToolInfo> tools, McpClient client);

  // The configured name, unchanged.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The tools as "tools/list" returned them, in that order.
  [[nodiscard]] const std::vector<McpToolInfo>& tools() const { return tools_; }

  // "tools/call" holding the client from before the request is written until its answer is
  // read. Cancelled when `stop` fires while waiting for the client or the answer.
  [[nodiscard]] std::expected<McpToolCallResult, McpError> call_tool(
      std::string_view tool_name, const nlohmann::json& arguments, std::stop_token stop = {});

  // The server's process id (for diagnostics and tests).
  [[nodiscard]] pid_t pid() const { return client_.pid(); }

 private:
  std::string name_;
  std::vector<McpToolInfo> tools_;
  FairMutex mutex_;
  McpClient client_;
};

class McpManager {
 public:
  // `servers` is never empty; connect_all returns no manager instead.
  explicit McpManager(std::vector<std::shared_ptr<McpServerConnection>> servers);

  // Reads the MCP server file and connects its servers one after another in file order.
  // Never fails: an unreadable file logs "MCP initialization failed", a failing server logs
  // "failed to connect MCP server" and is killed and skipped. nullptr when no server connected
  // (no file, no servers, a bad file, or every server failed).
  [[nodiscard]] static std::shared_ptr<McpManager> connect_all(
      std::chrono::milliseconds timeout = kRequestTimeout);
  // Connects the given entries the same way (connect_all after reading the file).
  [[nodiscard]] static std::shared_ptr<McpManager> connect_servers(
      const std::vector<config::McpServer>& servers,
      std::chrono::milliseconds timeout = kRequestTimeout);
  // One server: start, "initialize", "notifications/initialized", "tools/list".
  [[nodiscard]] static std::expected<std::shared_ptr<McpServerConnection>, McpError> connect_server(
      const config::McpServer& server, std::chrono::milliseconds timeout = kRequestTimeout);

  [[nodiscard]] const std::vector<std::shared_ptr<McpServerConnection>>& servers() const {
    return servers_;
  }
  // The number of tools over all servers.
  [[nodiscard]] std::size_t tool_count() const;

 private:
  std::vector<std::shared_ptr<McpServerConnection>> servers_;
};

}  // namespace kavro::mcp
