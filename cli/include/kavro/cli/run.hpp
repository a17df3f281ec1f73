// The run: what kavro does without a subcommand. Wires provider, session store, session, model
// cell and MCP servers in a fixed order, then hands them to print mode, the line interface or
// the full-screen interface.
#pragma once

#include <memory>
#include <string>

#include "kavro/cli/cli.hpp"
#include "kavro/cli/output.hpp"
#include "kavro/config/load.hpp"
#include "kavro/llm/provider.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tui/run_objects.hpp"

namespace kavro::cli {

// The objects of a run, handed whole to the chosen mode.
using RunObjects = tui::RunObjects;

[[nodiscard]] Status run(config::LoadedConfig loaded, const Cli& cli);

}  // namespace kavro::cli
