// The object that runs turns: the tools a model may call, the context of every call, the
// system prompt, and the cells that say which model and provider the next request goes to.
// Every front-end mode builds one Agent; the task tool builds child agents from parts.
//
// Thread safety: after construction only the model cell and the provider cell change (each
// behind its own lock, never two held together), so one Agent may be shared between the thread
// that runs a turn and the interface that switches models or providers between turns. The
// provider and its name live in one cell, so a switch replaces both at once.
//
// Cancellation contract of run_turn and compact_session: every wait inside a turn (hooks,
// the model request and stream, an approval, a tool call, a compaction) observes the stop
// token, and a wait the stop cuts short comes back as its layer's cancelled value
// (support::CancellableError), which the turn turns into AgentError::cancelled() and ends
// on. The turn decides from what each call returned: a call that completed (a `write` that
// changed its file, a full model answer) is saved and shown even when the stop arrived while
// it ran; what was saved stays saved. Once a stop is requested no new step (hook, model
// round, tool call) starts, and a turn whose stop was requested before it began returns
// cancelled without recording its prompt.
//
// Events: every event of a turn goes to the sender given to that run_turn call and nowhere
// else. An interface that runs turns on a thread gives each turn a channel of its own, so
// whatever a stopped turn still sends lands in a receiver nobody reads any more.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro/agent/shared_cell.hpp"
#include "kavro/config/config_error.hpp"
#include "kavro/config/load.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/llm/provider.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/session_error.hpp"
#include "kavro/session/store.hpp"
#include "kavro/support/channel.hpp"
#include "kavro/tools/registry.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::mcp {
class McpManager;
}  // namespace kavro::mcp

namespace kavro::agent {

// What a turn reports to the interface, in the order things happen.
struct AgentEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ToolCall {
    nlohmann::json arguments;  // as parsed and repaired
    std::string name;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string name;
    std::string output;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct TurnDone {
    std::optional<llm::TokenUsage> usage;
    bool operator==(const TurnDone&) const = default;
  };
  // Never sent by the agent; the interfaces accept and show it.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  std::variant<TextDelta, ToolCall, ToolResult, TurnDone, Error> value;
  bool operator==(const AgentEvent&) const = default;
};

using EventSender = support::Sender<AgentEvent>;
using EventReceiver = support::Receiver<AgentEvent>;

// Why a turn (or a provider switch) failed.
class AgentError {
 public:
  enum class Kind {
    kLlm,            // "LLM error: {}"
    kTool,           // "tool error: {}"
    kSession,        // "session error: {}"
    kConfig,         // "configuration error: {}"
    kStopped,        // "agent stopped: {}"
    kMaxToolRounds,  // "max tool rounds exceeded"
    // A stop cut one of the turn's waits short: the stand-in for dropping a running turn.
    kCancelled,  // "turn cancelled"
  };
  using Inner = std::variant<std::monostate, llm::LlmError, tools::ToolError, session::SessionError,
                             config::ConfigError, std::string>;

  // The wrapping factories turn a layer's cancelled value into cancelled(), so whichever
  // layer a stop came out of, the turn ends with the one outcome.
  [[nodiscard]] static AgentError llm(llm::LlmError e) {
    if (e.is_cancelled()) return cancelled();
    return {Kind::kLlm, std::move(e)};
  }
  [[nodiscard]] static AgentError tool(tools::ToolError e) {
    if (e.is_cancelled()) return cancelled();
    return {Kind::kTool, std::move(e)};
  }
  [[nodiscard]] static AgentError session(session::SessionError e) {
    return {Kind::kSession, std::move(e)};
  }
  [[nodiscard]] static AgentError config(config::ConfigError e) {
    if (e.is_cancelled()) return cancelled();
    return {Kind::kConfig, std::move(e)};
  }
  [[nodiscard]] static AgentError stopped(std::string text) {
    return {Kind::kStopped, std::move(text)};
  }
  [[nodiscard]] static AgentError max_tool_rounds() { return {Kind::kMaxToolRounds, {}}; }
  [[nodiscard]] static AgentError cancelled() { return {Kind::kCancelled, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::kCancelled; }
  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }

  [[nodiscard]] std::string message() const;
  // The wrapped error's message, then its own causes.
  [[nodiscard]] std::vector<std::string> causes() const;

 private:
  AgentError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

// The provider of the next model round with the configuration key it was built from. One
// value, so whoever reads it never pairs one provider with another's name.
struct CurrentProvider {
  std::shared_ptr<const llm::LlmProvider> provider;
  std::string name;
};

using ModelCell = SharedCell<std::string>;
using ProviderCell = SharedCell<CurrentProvider>;

// The pieces of a child agent (the task tool's).
struct AgentParts {
  std::string provider_name;
  tools::ToolContext tool_context;
  tools::ToolRegistry tools;
  std::string system_prompt;
  std::shared_ptr<const config::LoadedConfig> config;
  std::shared_ptr<ModelCell> model;
  std::shared_ptr<const llm::LlmProvider> provider;
  std::uint32_t max_tool_rounds = 0;
};

// max_tool_rounds_per_turn halved, at least 3 and at most 12.
[[nodiscard]] std::uint32_t child_round_limit(std::uint32_t max_tool_rounds_per_turn) noexcept;

class Agent {
 public:
  // Builds the system prompt (project instructions, skills, language), the registry (the
  // built-in tools, the MCP tools when `mcp` is given, then the task tool) and the cells.
  [[nodiscard]] static std::shared_ptr<Agent> create(
      std::shared_ptr<const config::LoadedConfig> config, std::shared_ptr<ModelCell> model,
      std::shared_ptr<const llm::LlmProvider> provider, std::string provider_name,
      tools::ToolContext tool_context, std::shared_ptr<mcp::McpManager> mcp);

  // Every part given by the caller (the task tool's child agent): new provider cells, nothing
  // shared with another agent's cells. create() ends here too.
  [[nodiscard]] static std::shared_ptr<Agent> from_parts(AgentParts parts);

  // Builds the named provider from the configuration and makes it and its name current for
  // the next round, in one step. Failure: Llm, and nothing changed.
  [[nodiscard]] std::expected<void, AgentError> set_provider(std::string_view name) const;

  // One turn for `prompt` (see the cancellation and event contracts above); its events go to
  // `events` only, none without. Returns the turn's summed token usage (absent when no round
  // reported one).
  [[nodiscard]] std::expected<std::optional<llm::TokenUsage>, AgentError> run_turn(
      session::Session& session, const session::SessionStore& store, std::string_view prompt,
      std::stop_token stop = {}, std::optional<EventSender> events = std::nullopt) const;

  // Replaces the older part of the session by a model-written summary. When the summary cannot
  // be had (the request or its stream failed, or it came back empty), kTruncate drops the older
  // part anyway, so a turn can go on (success); kFail changes nothing and returns the model's
  // error (Llm), for a person who asked for a summary. A failed save (Session) or a stop
  // (Cancelled) is an error either way; a stopped compaction leaves the session as it was.
  enum class SummaryFailure { kTruncate, kFail };
  [[nodiscard]] std::expected<void, AgentError> compact_session(
      session::Session& session, const session::SessionStore& store, std::stop_token stop = {},
      SummaryFailure on_failure = SummaryFailure::kTruncate) const;

  [[nodiscard]] std::expected<void, AgentError> run_after_turn_hooks(
      std::string_view prompt, std::stop_token stop = {}) const;

  [[nodiscard]] const tools::ToolRegistry& tools() const { return tools_; }
  [[nodiscard]] const tools::ToolContext& tool_context() const { return tool_context_; }
  [[nodiscard]] const std::string& system_prompt() const { return system_prompt_; }
  [[nodiscard]] const std::shared_ptr<const config::LoadedConfig>& config() const {
    return config_;
  }
  [[nodiscard]] const std::shared_ptr<ModelCell>& model() const { return model_; }
  // The provider and its name, read together; the two below read one of them each.
  [[nodiscard]] CurrentProvider current_provider() const { return provider_.get(); }
  [[nodiscard]] std::shared_ptr<const llm::LlmProvider> provider() const {
    return current_provider().provider;
  }
  [[nodiscard]] std::string provider_name() const { return current_provider().name; }
  [[nodiscard]] std::uint32_t max_tool_rounds() const { return max_tool_rounds_; }

  explicit Agent(AgentParts parts);  // use create() or from_parts()

 private:
  tools::ToolRegistry tools_;
  tools::ToolContext tool_context_;
  std::string system_prompt_;
  std::shared_ptr<const config::LoadedConfig> config_;
  std::shared_ptr<ModelCell> model_;
  mutable ProviderCell provider_;  // set_provider is const: the agent is shared
  std::uint32_t max_tool_rounds_ = 0;
};

}  // namespace kavro::agent
