// The log targets of the agent. Events are a static message followed by name=value fields;
// see kavro/support/log.hpp for how they are written.
#pragma once

#include "kavro/support/log.hpp"

namespace kavro::agent {

inline constinit support::LogTarget kLoopLog("kavro_agent::loop_");
inline constinit support::LogTarget kCompactLog("kavro_agent::compact");
inline constinit support::LogTarget kToolArgsLog("kavro_agent::tool_args");

}  // namespace kavro::agent
