// Temporary: handlers wired as their subsystems land.
#include "kavro/cli/commands.hpp"
#include "kavro/cli/run.hpp"

namespace kavro::cli {
// Each handler here returns the same "not built yet" error and writes nothing, so any command
// routed to it fails with that message and the arguments go unused.
Status config_init() { return std::unexpected(support::Error("not built yet")); }
Status config_show(const config::LoadedConfig&) {
  return std::unexpected(support::Error("not built yet"));
}
Status mcp_command(McpCommand) { return std::unexpected(support::Error("not built yet")); }
Status session_command(SessionCommand) { return std::unexpected(support::Error("not built yet")); }
// The run path fails the same way, whatever configuration and options it is given.
Status run(config::LoadedConfig, const Cli&) {
  return std::unexpected(support::Error("not built yet"));
}
}  // namespace kavro::cli
