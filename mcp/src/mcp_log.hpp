// The log targets of the MCP client.
#pragma once

#include <memory>

#include "kavro/support/log.hpp"

namespace kavro::mcp {

inline constexpr const char* kClientTarget = "kavro_mcp::client";
inline constexpr const char* kManagerTarget = "kavro_mcp::manager";
// The run's summary event belongs to the front end's target.
inline constexpr const char* kAgentTarget = "kavro::agent";

inline std::shared_ptr<spdlog::logger> mcp_logger(const char* target) {
  return support::logger(target);
}

}  // namespace kavro::mcp
