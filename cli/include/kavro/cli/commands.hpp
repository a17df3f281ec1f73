// The subcommands `config`, `mcp` and `session`. Each runs once on the main thread, writes its
// output to standard output and returns an error for the entry point to report.
#pragma once

#include "kavro/cli/cli.hpp"
#include "kavro/cli/output.hpp"
#include "kavro/config/load.hpp"

namespace kavro::cli {

// `config init`: creates the user configuration file from the template when nothing is there.
[[nodiscard]] Status config_init();
// `config show`: the merged configuration (API keys masked) and where it came from.
[[nodiscard]] Status config_show(const config::LoadedConfig& loaded);
// `mcp list|init|add`: the MCP server file.
[[nodiscard]] Status mcp_command(McpCommand command);
// `session list|delete|export`: the session database.
[[nodiscard]] Status session_command(SessionCommand command);

}  // namespace kavro::cli
