// Connecting the configured servers. Servers are contacted strictly one after another: a
// server that hangs costs its own time-outs, never another server's connection.
#include "kavro/mcp/mcp_manager.hpp"

#include <numeric>
#include <utility>

#include "kavro/config/mcp_config.hpp"
#include "kavro/support/scope_exit.hpp"
#include "mcp_log.hpp"

namespace kavro::mcp {

// Connects the configured servers and keeps those that answer both initialize and tools/list, each
// wrapped in a shared McpServerConnection holding its name, tool list and client. McpManager owns
// the list of connections. A connection serialises tool calls through a FairMutex, so only one
// request uses a server's pipes at a time, in the order the calls arrived. connect_all loads the
// configuration and returns null when loading fails or no server connects.
McpServerConnection::McpServerConnection(std::string name, std::vector<McpToolInfo> tools,
                                         McpClient client)
    : name_(std::move(name)), tools_(std::move(tools)), client_(std::move(client)) {}

std::expected<McpToolCallResult, McpError> McpServerConnection::call_tool(
    std::string_view tool_name, const nlohmann::json& arguments, std::stop_token stop) {
  // A cancelled wait for the lock returns cancelled without touching the client. Once the lock is
  // taken, the ScopeExit releases it on every return path.
  if (!mutex_.lock(stop)) return std::unexpected(McpError::cancelled());
  const support::ScopeExit unlock([this] { mutex_.unlock(); });
  return client_.call_tool(tool_name, arguments, stop);
}

McpManager::McpManager(std::vector<std::shared_ptr<McpServerConnection>> servers)
    : servers_(std::move(servers)) {}

// Every listed tool is counted, including any that registration later skips for length or a
// duplicate name.
std::size_t McpManager::tool_count() const {
  return std::accumulate(servers_.begin(), servers_.end(), std::size_t{0},
                         [](std::size_t n, const auto& s) { return n + s->tools().size(); });
}

std::expected<std::shared_ptr<McpServerConnection>, McpError> McpManager::connect_server(
    const config::McpServer& server, std::chrono::milliseconds timeout) {
  auto client = McpClient::connect(server, timeout);
  if (!client) return std::unexpected(client.error());
  // tools/list is asked only once, at connect time; the list stays fixed for the life of the
  // connection.
  auto tools = client->list_tools();
  if (!tools) return std::unexpected(tools.error());
  return std::make_shared<McpServerConnection>(server.name, std::move(*tools), std::move(*client));
}

// A failing server is logged and skipped, and its error text is built only if the warning is
// actually written. The result is nullptr, never an empty manager, when nothing connects.
std::shared_ptr<McpManager> McpManager::connect_servers(
    const std::vector<config::McpServer>& servers, std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<McpServerConnection>> connected;
  for (const config::McpServer& server : servers) {
    auto connection = connect_server(server, timeout);
    if (!connection) {
      kManagerLog.warn("failed to connect MCP server server={} err={}", server.name,
                       support::lazy_log_value([&] { return connection.error().message(); }));
      continue;
    }
    kManagerLog.info("connected MCP server server={} tools={}", server.name,
                     (*connection)->tools().size());
    connected.push_back(std::move(*connection));
  }
  if (connected.empty()) return nullptr;
  return std::make_shared<McpManager>(std::move(connected));
}

std::shared_ptr<McpManager> McpManager::connect_all(std::chrono::milliseconds timeout) {
  auto config = config::McpConfig::load();
  if (!config) {
    kManagerLog.warn("MCP initialization failed err={}", support::lazy_log_value([&] {
                       return McpError::protocol("config", config.error().message()).message();
                     }));
    return nullptr;
  }
  return connect_servers(config->servers, timeout);
}

}  // namespace kavro::mcp
