// One user prompt carried through model rounds and tool calls to the final answer, with
// every message saved as soon as it exists.
#include <fmt/format.h>

#include <map>
#include <set>

#include "agent_log.hpp"
#include "kavro/agent/agent.hpp"
#include "kavro/agent/tool_args.hpp"
#include "kavro/config/hooks.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::agent {
namespace {

using spdlog::level::debug;

struct PartialToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

std::string_view role_debug_name(llm::ChatRole role) {
  switch (role) {
    case llm::ChatRole::System:
      return "System";
    case llm::ChatRole::User:
      return "User";
    case llm::ChatRole::Assistant:
      return "Assistant";
    case llm::ChatRole::Tool:
      return "Tool";
  }
  return "User";
}

void log_request(std::uint32_t round, const std::string& model, const Agent& agent,
                 const llm::ChatRequest& request) {
  if (!log_enabled(kLoopTarget, debug)) return;
  log_event(kLoopTarget, debug, "agent llm round start",
            {{"round", std::to_string(round)},
             {"model", model},
             {"provider", agent.provider_name()->get()},
             {"message_count", std::to_string(request.messages.size())}});
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& m = request.messages[i];
    log_event(kLoopTarget, debug, "agent request message",
              {{"index", std::to_string(i)},
               {"role", std::string(role_debug_name(m.role))},
               {"tool_calls", std::to_string(m.tool_calls ? m.tool_calls->size() : 0)},
               {"content", text_or_none(m.content, 300)},
               {"tool_call_id", support::optional_log_field(m.tool_call_id)}});
    if (!m.tool_calls) continue;
    for (const auto& call : *m.tool_calls) {
      log_event(kLoopTarget, debug, "agent request tool_call",
                {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    }
  }
}

// Finishes the partial calls in index order. A call without a name is dropped; one without
// an id gets "call_" + name, made unique within the round, because a repeated tool_call_id
// makes every later request of the session fail at strict endpoints.
std::vector<session::ToolCallRecord> finish_calls(std::map<std::uint32_t, PartialToolCall>& parts) {
  std::vector<session::ToolCallRecord> calls;
  std::set<std::string> used_ids;
  for (auto& [index, part] : parts) {
    if (part.name && part.id) used_ids.insert(*part.id);
  }
  for (auto& [index, part] : parts) {
    if (!part.name) continue;
    std::string id;
    if (part.id) {
      id = std::move(*part.id);
    } else {
      log_warn(kLoopTarget, "tool call missing id; using synthetic id (function calling mode)",
               {{"name", *part.name}});
      id = "call_" + *part.name;
      for (int n = 2; used_ids.contains(id); ++n) id = fmt::format("call_{}_{}", *part.name, n);
      used_ids.insert(id);
    }
    calls.push_back({std::move(id), std::move(*part.name), std::move(part.arguments)});
  }
  return calls;
}

// Arguments nested too deeply to handle safely count as text that is not JSON.
nlohmann::json parse_arguments(const std::string& text) {
  auto parsed = support::parse_json(text);
  if (!parsed) return nlohmann::json{{"raw", text}};
  return std::move(*parsed);
}

}  // namespace

std::expected<std::optional<llm::TokenUsage>, AgentError> Agent::run_turn(
    session::Session& session, const session::SessionStore& store, std::string_view prompt,
    std::stop_token stop) const {
  const std::string prompt_text(prompt);
  if (config_->project_root) {
    const auto plugins = config::PluginsConfig::load(*config_->project_root);
    auto ran = config::run_hooks(plugins, config::HookEvent::kBeforeTurn, config_->cwd,
                                 {{"KAVRO_PROMPT", prompt_text}}, stop);
    if (!ran) {
      if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
      return std::unexpected(AgentError::config(std::move(ran.error())));
    }
  }

  session.push_message(session::Role::User, prompt_text);
  if (auto saved = store.save(session); !saved) {
    return std::unexpected(AgentError::session(std::move(saved.error())));
  }

  const config::Config& cfg = config_->config;
  std::uint32_t round = 0;
  std::optional<llm::TokenUsage> turn_usage;

  while (true) {
    if (round >= max_tool_rounds_) return std::unexpected(AgentError::max_tool_rounds());
    ++round;

    if (session.needs_compaction(system_prompt_, cfg.agent)) {
      if (auto compacted = compact_session(session, store, stop); !compacted) {
        return std::unexpected(std::move(compacted.error()));
      }
      log_event(kLoopTarget, debug, "session auto-compacted with LLM summary",
                {{"keep", std::to_string(cfg.agent.compaction_keep_messages)}});
    }

    const std::string model = model_->get();
    const std::shared_ptr<const llm::LlmProvider> provider = provider_->get();

    llm::ChatRequest request{
        .model = model,
        .messages = session.to_chat_messages_trimmed(system_prompt_, cfg.agent),
        .tools = tools_.definitions(),
        .temperature = cfg.defaults.temperature,
        .max_tokens = cfg.defaults.max_tokens,
    };
    log_request(round, model, *this, request);

    auto stream = provider->chat_stream(std::move(request), stop);
    if (!stream) {
      if (stream.error().is_cancelled()) return std::unexpected(AgentError::cancelled());
      return std::unexpected(AgentError::llm(std::move(stream.error())));
    }

    std::string text;
    std::map<std::uint32_t, PartialToolCall> partial;
    std::optional<llm::TokenUsage> round_usage;
    while (auto item = (*stream)->next(stop)) {
      if (!*item) {
        if (item->error().is_cancelled()) return std::unexpected(AgentError::cancelled());
        return std::unexpected(AgentError::llm(std::move(item->error())));
      }
      std::visit(
          [&](auto& event) {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, llm::TextDelta>) {
              emit(AgentEvent{AgentEvent::TextDelta{event.text}});
              text += event.text;
            } else if constexpr (std::is_same_v<T, llm::ToolCallDelta>) {
              if (log_enabled(kLoopTarget, debug)) {
                log_event(kLoopTarget, debug, "agent tool_call delta",
                          {{"index", std::to_string(event.index)},
                           {"id", support::optional_log_field(event.id)},
                           {"name", support::optional_log_field(event.name)},
                           {"arguments", support::optional_log_field(event.arguments)}});
              }
              PartialToolCall& call = partial[event.index];
              if (event.id) call.id = std::move(event.id);
              if (event.name) call.name = std::move(event.name);
              if (event.arguments) call.arguments += *event.arguments;
            } else if constexpr (std::is_same_v<T, llm::Usage>) {
              round_usage = event.usage;
            }
          },
          **item);
    }
    // A stop that ended the stream early is not a finished answer.
    if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    (*stream).reset();

    std::vector<session::ToolCallRecord> calls = finish_calls(partial);
    log_event(kLoopTarget, debug, "agent stream collected",
              {{"round", std::to_string(round)},
               {"content_len", std::to_string(text.size())},
               {"tool_count", std::to_string(calls.size())}});
    if (calls.empty()) {
      if (log_enabled(kLoopTarget, debug)) {
        log_event(kLoopTarget, debug, "agent text-only response (no tool calls)",
                  {{"round", std::to_string(round)}, {"content_preview", log_preview(text, 500)}});
      }
    } else {
      for (const auto& call : calls) {
        log_event(kLoopTarget, debug, "agent tool_call final",
                  {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
      }
      for (const auto& call : calls) {
        const std::string_view trimmed = support::trim(call.arguments);
        if (trimmed.empty() || trimmed == "{}") {
          log_warn(kLoopTarget, "agent received tool_call with empty or {} arguments",
                   {{"round", std::to_string(round)}});
          break;
        }
      }
    }
    if (round_usage) turn_usage = turn_usage ? *turn_usage + *round_usage : *round_usage;

    if (calls.empty()) {
      session.push_assistant(std::move(text));
      if (auto saved = store.save(session); !saved) {
        return std::unexpected(AgentError::session(std::move(saved.error())));
      }
      emit(AgentEvent{AgentEvent::TurnDone{turn_usage}});
      if (auto hooks = run_after_turn_hooks(prompt_text, stop); !hooks) {
        return std::unexpected(std::move(hooks.error()));
      }
      return turn_usage;
    }

    const std::string round_text = text;
    session.push_assistant(std::move(text), calls);
    if (auto saved = store.save(session); !saved) {
      return std::unexpected(AgentError::session(std::move(saved.error())));
    }

    for (const auto& call : calls) {
      nlohmann::json args =
          repair_tool_arguments(call.name, round_text, parse_arguments(call.arguments));
      if (log_enabled(kLoopTarget, debug)) {
        log_event(kLoopTarget, debug, "agent tool execute",
                  {{"name", call.name}, {"args", support::json_dump(args)}});
      }
      emit(AgentEvent{AgentEvent::ToolCall{args, call.name}});

      auto outcome = tools_.execute(call.name, args, tool_context_, stop);
      // An approval or tool wait that the stop interrupted has no result worth saving.
      if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
      std::string result;
      bool is_error = true;
      if (outcome) {
        result = std::move(outcome->content);
        is_error = outcome->is_error;
      } else {
        result = outcome.error().message();
      }
      if (log_enabled(kLoopTarget, debug)) {
        log_event(kLoopTarget, debug, "agent tool result",
                  {{"name", call.name},
                   {"is_error", is_error ? "true" : "false"},
                   {"content", log_preview(result, 800)}});
      }
      emit(AgentEvent{AgentEvent::ToolResult{call.name, result, is_error}});
      session.push_message(session::Role::Tool, std::move(result), std::nullopt, call.id);
      if (auto saved = store.save(session); !saved) {
        return std::unexpected(AgentError::session(std::move(saved.error())));
      }
    }
  }
}

}  // namespace kavro::agent
