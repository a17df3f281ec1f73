// Print mode: one prompt from the command line, answered in one turn. Answer text goes to
// standard output as it streams in, tool calls and results as lines on standard error; when
// the turn has finished and all its events are printed, one final newline ends the output.
#pragma once

#include <memory>
#include <string>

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

// Runs the turn on the calling thread while a printer thread writes its events. Errors: the
// turn's error under "agent turn failed" (no final newline then), or a failed write
// ("failed printing to stdout: ...").
[[nodiscard]] Status run_print_mode(RunObjects run, std::string prompt, bool yes);

}  // namespace kavro::cli
