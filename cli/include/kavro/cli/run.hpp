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

namespace kavro::mcp {
class McpManager;
}  // namespace kavro::mcp

namespace kavro::agent {
template <typename T>
class SharedCell;
}  // namespace kavro::agent

namespace kavro::cli {

// The objects of a run, handed to the chosen mode.
struct RunObjects {
  std::shared_ptr<const config::LoadedConfig> config;
  std::shared_ptr<const llm::LlmProvider> provider;
  std::string provider_name;
  std::shared_ptr<agent::SharedCell<std::string>> model;
  std::shared_ptr<session::SessionStore> store;
  session::Session session;
  std::shared_ptr<mcp::McpManager> mcp;  // null when no MCP server connected
};

[[nodiscard]] Status run(config::LoadedConfig loaded, const Cli& cli);

}  // namespace kavro::cli
