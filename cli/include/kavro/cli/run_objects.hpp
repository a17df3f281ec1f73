// What the run hands to the mode it starts (print mode, the line interface or the full-screen
// interface), and the one place where a mode's agent is built from it, so the three modes differ
// only in the approver they ask with.
//
// Ownership and threads: made on the main thread; the mode owns it from then on, and shares the
// configuration, the model cell and the MCP servers with the agent it builds.
#pragma once

#include <memory>
#include <string>

#include "kavro/agent/agent.hpp"
#include "kavro/config/load.hpp"
#include "kavro/llm/provider.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/mode_inputs.hpp"

namespace kavro::mcp {
class McpManager;
}  // namespace kavro::mcp

namespace kavro::cli {

// Built by the run in a fixed order; the mode takes it over whole.
struct RunObjects {
  std::shared_ptr<const config::LoadedConfig> config;
  // The provider the configuration names and that name; the agent keeps both in its one
  // provider cell from then on.
  std::shared_ptr<const llm::LlmProvider> provider;
  std::string provider_name;
  std::shared_ptr<agent::ModelCell> model;
  std::shared_ptr<session::SessionStore> store;
  session::Session session;
  std::shared_ptr<mcp::McpManager> mcp;  // null when no MCP server connected
};

// The mode's agent: the run's configuration, model cell, provider and MCP servers, with a tool
// context in the working directory whose approver is `asking`, or the one that allows every
// call when the run was started with --yes (`asking` is then dropped unused).
[[nodiscard]] std::shared_ptr<agent::Agent> make_mode_agent(
    const RunObjects& run, bool yes, std::shared_ptr<tools::Approver> asking);

// The run's objects in the form the line interface and the full-screen interface take: the
// session, store, configuration and model cell handed over, and the agent built on demand by
// make_mode_agent with `yes`.
[[nodiscard]] tui::ModeInputs mode_inputs(RunObjects run, bool yes);

}  // namespace kavro::cli
