// The run: what kavro does without a subcommand. Wires provider, session store, session, model
// cell and MCP servers in a fixed order, then hands them to print mode, the line interface or
// the full-screen interface.
#pragma once

#include "kavro/cli/cli.hpp"
#include "kavro/cli/output.hpp"
#include "kavro/config/load.hpp"

namespace kavro::cli {

[[nodiscard]] Status run(config::LoadedConfig loaded, const Cli& cli);

}  // namespace kavro::cli
