// The run's MCP step.
#include "kavro/mcp/startup.hpp"

#include "kavro/mcp/interrupt_cleanup.hpp"
#include "mcp_log.hpp"

namespace kavro::mcp {

std::shared_ptr<McpManager> start_mcp_servers(std::chrono::milliseconds timeout) {
  // Before the first server starts: a Ctrl+C during a slow start-up must not orphan it either.
  install_interrupt_cleanup();
  auto manager = McpManager::connect_all(timeout);
  if (manager) {
    kAgentLog.info("MCP connected servers={} tools={}", manager->servers().size(),
                   manager->tool_count());
  }
  return manager;
}

}  // namespace kavro::mcp
