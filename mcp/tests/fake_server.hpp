// Server entries that start the scripted fake MCP server with the given switches.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kavro/config/mcp_config.hpp"
#include "kavro/testsupport/process_end.hpp"

namespace kavro::mcp::testing {

// kavro ignores SIGPIPE, so writing to a server that died is an error, not the end of the
// process; the test programs run the same way.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline config::McpServer fake_server(std::vector<std::string> args, std::string name = "fake") {
  config::McpServer server;
  server.name = std::move(name);
  server.command = KAVRO_FAKE_MCP_SERVER;
  server.args = std::move(args);
  return server;
}

// Long enough for a loaded sanitizer run to answer, short enough for the tests that wait it out.
inline constexpr std::chrono::milliseconds kShort{3000};

using testsupport::process_ends;

}  // namespace kavro::mcp::testing
