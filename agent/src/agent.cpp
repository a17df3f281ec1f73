// Construction of agents, the provider switch and the after-turn hooks.
#include "kavro/agent/agent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kavro/agent/system_prompt.hpp"
#include "kavro/agent/task_tool.hpp"
#include "kavro/config/hooks.hpp"
#include "kavro/config/skills.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/mcp/mcp_tool.hpp"
#include "kavro/support/cancelled.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::agent {

// Every layer a turn waits in says "cancelled" the same way.
static_assert(support::CancellableError<llm::LlmError>);
static_assert(support::CancellableError<tools::ToolError>);
static_assert(support::CancellableError<config::ConfigError>);
static_assert(support::CancellableError<mcp::McpError>);
static_assert(support::CancellableError<support::ProcessError>);

// Each kind reads the alternative its own factory stored: kStopped holds a string, kMaxToolRounds
// and kCancelled hold monostate, the rest hold their layer's error. The private constructor keeps
// kind and inner paired, so each std::get here finds its type.
std::string AgentError::message() const {
  switch (kind_) {
    case Kind::kLlm:
      return fmt::format("LLM error: {}", std::get<llm::LlmError>(inner_).message());
    case Kind::kTool:
      return fmt::format("tool error: {}", std::get<tools::ToolError>(inner_).message());
    case Kind::kSession:
      return fmt::format("session error: {}", std::get<session::SessionError>(inner_).message());
    case Kind::kConfig:
      return fmt::format("configuration error: {}",
                         std::get<config::ConfigError>(inner_).message());
    case Kind::kStopped:
      return fmt::format("agent stopped: {}", std::get<std::string>(inner_));
    case Kind::kMaxToolRounds:
      return "max tool rounds exceeded";
    case Kind::kCancelled:
      return "turn cancelled";
  }
  // Reached only for a Kind value outside the enumerators, such as one cast from an integer; it
  // then gives empty text.
  return {};
}

// The monostate and string kinds wrap no error and give an empty list. For a wrapped error the
// chain is its own message first, then its causes in order: an LlmError with message M and causes
// [A, B] gives [M, A, B].
std::vector<std::string> AgentError::causes() const {
  return std::visit(
      [](const auto& inner) -> std::vector<std::string> {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::string>) {
          return {};
        } else {
          std::vector<std::string> chain{inner.message()};
          for (auto& cause : inner.causes()) chain.push_back(std::move(cause));
          return chain;
        }
      },
      inner_);
}

// Integer halving, then clamping: 20 gives 10, 7 gives 3, 4 gives 2 and is raised to 3, 0 gives 3,
// and 30 gives 15 and is cut to 12.
std::uint32_t child_round_limit(std::uint32_t max_tool_rounds_per_turn) noexcept {
  return std::clamp<std::uint32_t>(max_tool_rounds_per_turn / 2, 3, 12);
}

// The provider and its name enter one cell together, so no reader ever sees one without the other.
Agent::Agent(AgentParts parts)
    : tools_(std::move(parts.tools)),
      tool_context_(std::move(parts.tool_context)),
      system_prompt_(std::move(parts.system_prompt)),
      config_(std::move(parts.config)),
      model_(std::move(parts.model)),
      provider_(CurrentProvider{std::move(parts.provider), std::move(parts.provider_name)}),
      max_tool_rounds_(parts.max_tool_rounds) {}

std::shared_ptr<Agent> Agent::create(std::shared_ptr<const config::LoadedConfig> config,
                                     std::shared_ptr<ModelCell> model,
                                     std::shared_ptr<const llm::LlmProvider> provider,
                                     std::string provider_name, tools::ToolContext tool_context,
                                     std::shared_ptr<mcp::McpManager> mcp) {
  // The instructions, skills and prompt are built once here and the same prompt goes to the task
  // tool's children, so parent and child start from identical text.
  const std::string instructions = load_project_instructions(*config);
  const std::vector<config::Skill> skills = config::discover_skills(*config);
  std::string prompt = build_system_prompt(*config, instructions, skills);
  const std::uint32_t rounds = config->config.agent.max_tool_rounds_per_turn;

  tools::ToolRegistry registry = tools::ToolRegistry::with_builtins(*config);
  if (mcp) mcp::register_mcp_tools(registry, *mcp);

  // These fields are copied before from_parts moves the originals below; reordering the two steps
  // would hand the task state moved-from values. The model cell is shared, but the provider is a
  // snapshot.
  auto task_state = std::make_shared<TaskToolState>(TaskToolState{
      .tool_context = tool_context,
      .system_prompt = prompt,
      .config = config,
      .model = model,
      .provider = CurrentProvider{provider, provider_name},
      .mcp = mcp,
      .child_round_limit = child_round_limit(rounds),
  });
  registry.register_tool(make_task_tool(std::move(task_state)));

  return from_parts(AgentParts{
      .provider_name = std::move(provider_name),
      .tool_context = std::move(tool_context),
      .tools = std::move(registry),
      .system_prompt = std::move(prompt),
      .config = std::move(config),
      .model = std::move(model),
      .provider = std::move(provider),
      .max_tool_rounds = rounds,
  });
}

std::shared_ptr<Agent> Agent::from_parts(AgentParts parts) {
  return std::make_shared<Agent>(std::move(parts));
}

// The provider is built first and the cell is set only on success, so a failed name leaves the
// current provider and name untouched.
std::expected<void, AgentError> Agent::set_provider(std::string_view name) const {
  auto created = llm::create_provider_named(config_->config, name);
  if (!created) return std::unexpected(AgentError::llm(std::move(created.error())));
  provider_.set(CurrentProvider{std::move(*created), std::string(name)});
  return {};
}

std::expected<void, AgentError> Agent::run_after_turn_hooks(std::string_view prompt,
                                                            std::stop_token stop) const {
  // Without a project root there is nothing to run and the call succeeds. The plugin file is read
  // again on every call, so a changed file applies to the next turn without rebuilding the agent.
  if (!config_->project_root) return {};
  const auto plugins = config::PluginsConfig::load(*config_->project_root);
  auto ran = config::run_hooks(plugins, config::HookEvent::kAfterTurn, config_->cwd,
                               {{"KAVRO_PROMPT", std::string(prompt)}}, stop);
  if (ran) return {};
  // config() maps a cancelled ConfigError to cancelled(), so a stop during a hook ends the turn
  // like any other stop.
  return std::unexpected(AgentError::config(std::move(ran.error())));
}

}  // namespace kavro::agent
