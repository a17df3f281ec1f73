// One user prompt carried through model rounds and tool calls to the final answer, with
// every message saved as soon as it exists.
#include <fmt/format.h>

#include "agent_log.hpp"
#include "kavro/agent/agent.hpp"
#include "kavro/agent/tool_args.hpp"
#include "kavro/config/hooks.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"
#include "model_answer.hpp"

namespace kavro::agent {
namespace {

using spdlog::level::debug;

// Names used only in debug logs; the return after the switch covers a value outside the four
// enumerators.
std::string_view role_debug_name(llm::ChatRole role) {
  switch (role) {
    case llm::ChatRole::kSystem:
      return "System";
    case llm::ChatRole::kUser:
      return "User";
    case llm::ChatRole::kAssistant:
      return "Assistant";
    case llm::ChatRole::kTool:
      return "Tool";
  }
  return "User";
}

void log_request(std::uint32_t round, const std::string& model, const std::string& provider,
                 const llm::ChatRequest& request) {
  // Returns before the loop so the per-message previews (300 bytes each) are never built when
  // debug is off.
  if (!kLoopLog.enabled(debug)) return;
  kLoopLog.debug("agent llm round start round={} model={} provider={} message_count={}", round,
                 model, provider, request.messages.size());
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& m = request.messages[i];
    kLoopLog.debug(
        "agent request message index={} role={} tool_calls={} content={} tool_call_id={}", i,
        role_debug_name(m.role), m.tool_calls ? m.tool_calls->size() : 0,
        text_or_none(m.content, 300), support::optional_log_field(m.tool_call_id));
    if (!m.tool_calls) continue;
    for (const auto& call : *m.tool_calls) {
      kLoopLog.debug("agent request tool_call id={} name={} arguments={}", call.id, call.name,
                     call.arguments);
    }
  }
}

// Arguments nested too deeply to handle safely count as text that is not JSON.
nlohmann::json parse_arguments(const std::string& text) {
  auto parsed = support::parse_json(text);
  // Bad JSON such as "{path:" becomes {"raw":"{path:"}, an object without "path", so for read,
  // edit and write the path can still be recovered from the answer text.
  if (!parsed) return nlohmann::json{{"raw", text}};
  return std::move(*parsed);
}

void log_answer(std::uint32_t round, const ModelAnswer& answer) {
  kLoopLog.debug("agent stream collected round={} content_len={} tool_count={}", round,
                 answer.text.size(), answer.calls.size());
  if (answer.calls.empty()) {
    kLoopLog.debug("agent text-only response (no tool calls) round={} content_preview={}", round,
                   support::lazy_log_value([&] { return log_preview(answer.text, 500); }));
    return;
  }
  for (const auto& call : answer.calls) {
    kLoopLog.debug("agent tool_call final id={} name={} arguments={}", call.id, call.name,
                   call.arguments);
  }
  for (const auto& call : answer.calls) {
    const std::string_view trimmed = support::trim(call.arguments);
    if (trimmed.empty() || trimmed == "{}") {
      // "{{}}" is the fmt escape for a literal "{}"; the break keeps this warning to one per
      // round.
      kLoopLog.warn("agent received tool_call with empty or {{}} arguments round={}", round);
      break;
    }
  }
}

// One run of run_turn: the session, store, stop token and event sender it was given, and
// the usage summed so far. Its steps return AgentError::cancelled() exactly when a call they
// made came back cancelled, or when a stop was requested before a step began.
class TurnRun {
 public:
  TurnRun(const Agent& agent, session::Session& session, const session::SessionStore& store,
          std::stop_token stop, std::optional<EventSender> events)
      : agent_(agent),
        session_(session),
        store_(store),
        stop_(std::move(stop)),
        events_(std::move(events)) {}

  // With max_tool_rounds 4, rounds 1 to 4 may each ask the model; the check at round 5 returns
  // max_tool_rounds, so a fourth round that still asked for tools runs them and then fails.
  std::expected<std::optional<llm::TokenUsage>, AgentError> run(const std::string& prompt) {
    // Stopped before it began (an interface's turn whose thread started after the cancel): the
    // prompt is neither stored nor sent.
    if (stop_.stop_requested()) return std::unexpected(AgentError::cancelled());
    // The hook runs before the prompt is pushed, so a failed or stopped hook leaves no prompt in
    // the session or the store.
    if (auto hooks = run_hooks(config::HookEvent::kBeforeTurn, prompt); !hooks) {
      return std::unexpected(std::move(hooks.error()));
    }
    session_.push_message(session::Role::kUser, prompt);
    // Saved at once, so the prompt survives any failure in the rounds below.
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));

    for (std::uint32_t round = 1;; ++round) {
      if (round > agent_.max_tool_rounds()) {
        return std::unexpected(AgentError::max_tool_rounds());
      }
      if (stop_.stop_requested()) return std::unexpected(AgentError::cancelled());
      if (auto compacted = compact_if_needed(); !compacted) {
        return std::unexpected(std::move(compacted.error()));
      }

      auto answer = model_round(round);
      if (!answer) return std::unexpected(std::move(answer.error()));
      // Summed with the operator+ of TokenUsage; stays empty unless some round reports usage.
      if (answer->usage) usage_ = usage_ ? *usage_ + *answer->usage : *answer->usage;

      // A round without calls is the final answer: stored and saved, then TurnDone, then the
      // after-turn hook, whose failure still returns an error though the answer is already saved.
      if (answer->calls.empty()) {
        session_.push_assistant(std::move(answer->text));
        if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
        emit(AgentEvent::TurnDone{usage_});
        if (auto hooks = run_hooks(config::HookEvent::kAfterTurn, prompt); !hooks) {
          return std::unexpected(std::move(hooks.error()));
        }
        return usage_;
      }

      // Copied before the text is moved into the session, because argument repair still needs it.
      const std::string round_text = answer->text;
      // The calls are saved before any of them runs, so a stop during a tool leaves the calls
      // stored without results.
      session_.push_assistant(std::move(answer->text), answer->calls);
      if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
      if (auto ran = tool_calls(answer->calls, round_text); !ran) {
        return std::unexpected(std::move(ran.error()));
      }
    }
  }

 private:
  std::expected<void, AgentError> run_hooks(config::HookEvent event, const std::string& prompt) {
    const auto& loaded = *agent_.config();
    // Without a project root no hooks run and the stop is not checked here.
    if (!loaded.project_root) return {};
    if (stop_.stop_requested()) return std::unexpected(AgentError::cancelled());
    // The plugin file is read again on every hook event, so edits between turns take effect.
    const auto plugins = config::PluginsConfig::load(*loaded.project_root);
    auto ran = config::run_hooks(plugins, event, loaded.cwd, {{"KAVRO_PROMPT", prompt}}, stop_);
    if (!ran) return std::unexpected(AgentError::config(std::move(ran.error())));
    return {};
  }

  std::expected<void, AgentError> compact_if_needed() {
    const config::AgentConfig& cfg = agent_.config()->config.agent;
    if (!session_.needs_compaction(agent_.system_prompt(), cfg)) return {};
    // Without a summary the older part is dropped all the same, so the round still fits.
    if (auto compacted =
            agent_.compact_session(session_, store_, stop_, Agent::SummaryFailure::kTruncate);
        !compacted) {
      return std::unexpected(std::move(compacted.error()));
    }
    kLoopLog.debug("session auto-compacted with LLM summary keep={}", cfg.compaction_keep_messages);
    return {};
  }

  std::expected<ModelAnswer, AgentError> model_round(std::uint32_t round) {
    const config::Config& cfg = agent_.config()->config;
    // The model is read once per round, so a change applies from the next round on.
    const std::string model = agent_.model()->get();
    // One read: the round logs the name of the provider it actually asks.
    const CurrentProvider provider = agent_.current_provider();
    llm::ChatRequest request{
        .model = model,
        .messages = session_.to_chat_messages_trimmed(agent_.system_prompt(), cfg.agent),
        .tools = agent_.tools().definitions(),
        .temperature = cfg.defaults.temperature,
        .max_tokens = cfg.defaults.max_tokens,
    };
    log_request(round, model, provider.name, request);
    auto answer =
        request_answer(*provider.provider, std::move(request), stop_,
                       [&](const std::string& text) { emit(AgentEvent::TextDelta{text}); });
    if (!answer) return std::unexpected(AgentError::llm(std::move(answer.error())));
    log_answer(round, *answer);
    return std::move(*answer);
  }

  // Runs the round's calls in order, saving each result as soon as it exists. A call that
  // finished is kept whatever happened meanwhile; the stop is seen before the next one starts.
  std::expected<void, AgentError> tool_calls(const std::vector<session::ToolCallRecord>& calls,
                                             const std::string& round_text) {
    for (const auto& call : calls) {
      if (stop_.stop_requested()) return std::unexpected(AgentError::cancelled());
      // Parsed, then repaired from the round's own text before logging, the event and execution
      // all see the same arguments.
      nlohmann::json args =
          repair_tool_arguments(call.name, round_text, parse_arguments(call.arguments));
      kLoopLog.debug("agent tool execute name={} args={}", call.name,
                     support::lazy_log_value([&] { return support::json_dump(args); }));
      // Sent before execute, and so before any approval wait inside it.
      emit(AgentEvent::ToolCall{args, call.name});

      auto outcome = agent_.tools().execute(call.name, args, agent_.tool_context(), stop_);
      // Only a cancelled error ends the turn; any other error becomes a tool message with is_error
      // true, so the model sees the failure and the loop goes on.
      if (!outcome && outcome.error().is_cancelled()) {
        return std::unexpected(AgentError::cancelled());
      }
      std::string result;
      bool is_error = true;
      if (outcome) {
        result = std::move(outcome->content);
        is_error = outcome->is_error;
      } else {
        result = outcome.error().message();
      }
      kLoopLog.debug("agent tool result name={} is_error={} content={}", call.name, is_error,
                     support::lazy_log_value([&] { return log_preview(result, 800); }));
      emit(AgentEvent::ToolResult{call.name, result, is_error});
      // Keyed by call.id so the result pairs with its call in the assistant message.
      session_.push_message(session::Role::kTool, std::move(result), std::nullopt, call.id);
      if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    }
    return {};
  }

  // The one place a failed save becomes the turn's error.
  std::expected<void, AgentError> save() {
    if (auto saved = store_.save(session_); !saved) {
      return std::unexpected(AgentError::session(std::move(saved.error())));
    }
    return {};
  }

  template <typename Event>
  void emit(Event event) {
    // No-op when run_turn got no sender.
    if (events_) events_->send(AgentEvent{std::move(event)});
  }

  // References, so a TurnRun must not outlive the run_turn call that builds it as a temporary.
  const Agent& agent_;
  session::Session& session_;
  const session::SessionStore& store_;
  std::stop_token stop_;
  std::optional<EventSender> events_;
  std::optional<llm::TokenUsage> usage_;
};

}  // namespace

std::expected<std::optional<llm::TokenUsage>, AgentError> Agent::run_turn(
    session::Session& session, const session::SessionStore& store, std::string_view prompt,
    std::stop_token stop, std::optional<EventSender> events) const {
  // The prompt is copied because the session and the hooks need an owned string.
  return TurnRun(*this, session, store, std::move(stop), std::move(events))
      .run(std::string(prompt));
}

}  // namespace kavro::agent
