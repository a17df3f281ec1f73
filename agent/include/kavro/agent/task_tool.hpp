// The "task" tool: delegates a focused sub-task to a child agent that runs one whole turn
// inside the parent's tool call, in a fresh session kept in a temporary database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/agent/agent.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::agent {

// Filled once when the parent agent is built and shared by every call of its task tool.
struct TaskToolState {
  tools::ToolContext tool_context;
  std::string system_prompt;
  std::shared_ptr<const config::LoadedConfig> config;
  std::shared_ptr<ModelCell> model;  // the parent's own cell: model switches reach children
  // A copy, not the parent's cell: a later provider switch of the parent does not reach
  // children.
  CurrentProvider provider;
  std::shared_ptr<mcp::McpManager> mcp;
  std::uint32_t child_round_limit = 3;
};

[[nodiscard]] std::unique_ptr<tools::Tool> make_task_tool(std::shared_ptr<TaskToolState> state);

}  // namespace kavro::agent
