// Server entries that start the scripted fake MCP server with the given switches.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kavro/config/mcp_config.hpp"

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

// True once `pid` has ended (gone, or a zombie of someone else), waiting up to 10 seconds.
inline bool process_ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 10000);
  ::close(fd);
  return n == 1;
}

}  // namespace kavro::mcp::testing
