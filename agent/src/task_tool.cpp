// The child agent of the task tool gets every built-in and MCP tool but not "task" itself,
// so tasks never nest; its temporary database is removed on every path, cancel included.
#include "kavro/agent/task_tool.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kavro/mcp/mcp_tool.hpp"
#include "kavro/support/scope_exit.hpp"

namespace kavro::agent {
namespace {

// Holds only the shared state handle; each execute builds its own registry, child agent, session
// and temporary store, so two task calls share nothing but that state.
class TaskTool final : public tools::Tool {
 public:
  explicit TaskTool(std::shared_ptr<TaskToolState> state) : state_(std::move(state)) {}

  std::string name() const override { return "task"; }
  std::string description() const override {
    return "Delegate a focused sub-task to a child agent with read/search tools (no nested "
           "task).";
  }
  // Only "prompt" is required; execute never reads "description", so the label affects nothing
  // here.
  nlohmann::json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"prompt",
               {{"type", "string"}, {"description", "Detailed instructions for the sub-agent"}}},
              {"description", {{"type", "string"}, {"description", "Short label for logging"}}}}},
            {"required", {"prompt"}}};
  }
  bool requires_approval() const override { return false; }

  std::expected<tools::ToolOutput, tools::ToolError> execute(const nlohmann::json& args,
                                                             const tools::ToolContext& ctx,
                                                             std::stop_token stop) const override;

 private:
  std::shared_ptr<TaskToolState> state_;
};

std::expected<tools::ToolOutput, tools::ToolError> TaskTool::execute(const nlohmann::json& args,
                                                                     const tools::ToolContext& ctx,
                                                                     std::stop_token stop) const {
  // The object check comes first in both lines, so a null, array or string argument gives
  // invalid_args instead of a lookup.
  const auto prompt_it = args.is_object() ? args.find("prompt") : args.end();
  if (!args.is_object() || prompt_it == args.end() || !prompt_it->is_string()) {
    return std::unexpected(tools::ToolError::invalid_args("missing prompt"));
  }
  const std::string prompt = prompt_it->get<std::string>();

  // A fresh registry on each call, with built-ins and MCP tools but no task tool added, which is
  // what keeps a child from starting its own task.
  tools::ToolRegistry registry = tools::ToolRegistry::with_builtins(*state_->config);
  if (state_->mcp) mcp::register_mcp_tools(registry, *state_->mcp);

  // The child shares the parent's provider, model, config, system prompt and tool context, but its
  // round limit is child_round_limit rather than the parent's.
  auto child = Agent::from_parts(AgentParts{
      .provider_name = state_->provider.name,
      .tool_context = state_->tool_context,
      .tools = std::move(registry),
      .system_prompt = state_->system_prompt,
      .config = state_->config,
      .model = state_->model,
      .provider = state_->provider.provider,
      .max_tool_rounds = state_->child_round_limit,
  });

  // An in-memory session of the child's own; nothing of the parent's session is passed in or
  // changed.
  session::Session session = session::Session::create(ctx.workspace);

  // TMPDIR may name a folder that is gone; that is an I/O failure of this call, not a crash.
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(tools::ToolError::io(ec));
  std::string path = (tmp / "kavro-task-XXXXXX.db").string();
  // A suffix length of 3 keeps ".db" fixed while the six X's are replaced, and the file is created
  // at once. The descriptor is closed because only the name is needed; SessionStore::open reopens
  // it by path.
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return std::unexpected(tools::ToolError::io_errno(errno));
  ::close(fd);
  // Declared only after the file exists, so earlier returns have nothing to remove; from here
  // every return, store failure and cancel included, deletes the database and its journal, WAL and
  // shared-memory files, and removal errors are ignored through ec.
  support::ScopeExit remove_db([&] {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix, ec);
    }
  });

  auto store = session::SessionStore::open(path);
  if (!store) return std::unexpected(tools::ToolError::failed("task", store.error().message()));

  // The parent's stop token is handed on, so stopping the parent stops the child; no event sender
  // is passed.
  auto turn = child->run_turn(session, **store, prompt, stop);
  // Runs before any result check, so the failure and cancel paths close the store too before the
  // ScopeExit deletes the files.
  store->reset();  // close the database before its file goes
  if (!turn) {
    // Kept as cancelled, not failed, so the parent's turn loop sees is_cancelled and unwinds
    // instead of storing a tool result.
    if (turn.error().is_cancelled()) return std::unexpected(tools::ToolError::cancelled());
    return std::unexpected(tools::ToolError::failed("task", turn.error().message()));
  }

  // Scans from the end, so the result is the text of the child's last assistant message, its final
  // answer.
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role == session::Role::kAssistant) return tools::ToolOutput{it->content.text, false};
  }
  return tools::ToolOutput{"Sub-agent finished.", false};
}

}  // namespace

// Every call of the returned tool uses the same state object.
std::unique_ptr<tools::Tool> make_task_tool(std::shared_ptr<TaskToolState> state) {
  return std::make_unique<TaskTool>(std::move(state));
}

}  // namespace kavro::agent
