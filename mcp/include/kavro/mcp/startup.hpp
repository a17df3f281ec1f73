// The MCP step of a run: connect the configured servers before any mode starts.
#pragma once

#include <chrono>
#include <memory>

#include "kavro/mcp/mcp_manager.hpp"

namespace kavro::mcp {

// Installs the interrupt clean-up (see interrupt_cleanup.hpp), connects the servers of the MCP
// server file one after another in file order (failures are logged and skipped) and, when at
// least one connected, logs INFO "MCP connected" (target kavro::agent) with the numbers of
// servers and tools. nullptr when none connected. Never fails. Dropping the last share of the
// manager (and of the tools registered from it) kills and reaps the servers' process groups.
[[nodiscard]] std::shared_ptr<McpManager> start_mcp_servers(
    std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace kavro::mcp
