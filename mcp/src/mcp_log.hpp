// The log targets of the MCP client. Events are a static message followed by name=value
// fields; see kavro/support/log.hpp for how they are written.
#pragma once

#include "kavro/support/log.hpp"

namespace kavro::mcp {

inline constinit support::LogTarget kClientLog("kavro_mcp::client");
inline constinit support::LogTarget kManagerLog("kavro_mcp::manager");
// The run's summary event belongs to the front end's target.
inline constinit support::LogTarget kAgentLog("kavro::agent");

}  // namespace kavro::mcp
