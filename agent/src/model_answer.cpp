// Collection of a streamed answer into text, tool calls and usage.
#include "model_answer.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "agent_log.hpp"

namespace kavro::agent {
namespace {

struct PartialToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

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
      kLoopLog.warn("tool call missing id; using synthetic id (function calling mode) name={}",
                    *part.name);
      id = "call_" + *part.name;
      for (int n = 2; used_ids.contains(id); ++n) id = fmt::format("call_{}_{}", *part.name, n);
      used_ids.insert(id);
    }
    calls.push_back({std::move(id), std::move(*part.name), std::move(part.arguments)});
  }
  return calls;
}

}  // namespace

std::expected<ModelAnswer, llm::LlmError> request_answer(
    const llm::LlmProvider& provider, llm::ChatRequest request, std::stop_token stop,
    const std::function<void(const std::string&)>& on_text) {
  auto stream = provider.chat_stream(std::move(request), stop);
  if (!stream) return std::unexpected(std::move(stream.error()));

  ModelAnswer answer;
  std::map<std::uint32_t, PartialToolCall> partial;
  while (auto item = (*stream)->next(stop)) {
    if (!*item) return std::unexpected(std::move(item->error()));
    std::visit(
        [&](auto& event) {
          using T = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<T, llm::TextDelta>) {
            if (on_text) on_text(event.text);
            answer.text += event.text;
          } else if constexpr (std::is_same_v<T, llm::ToolCallDelta>) {
            kLoopLog.debug("agent tool_call delta index={} id={} name={} arguments={}", event.index,
                           support::optional_log_field(event.id),
                           support::optional_log_field(event.name),
                           support::optional_log_field(event.arguments));
            PartialToolCall& call = partial[event.index];
            if (event.id) call.id = std::move(event.id);
            if (event.name) call.name = std::move(event.name);
            if (event.arguments) call.arguments += *event.arguments;
          } else if constexpr (std::is_same_v<T, llm::Usage>) {
            answer.usage = event.usage;
          }
        },
        **item);
  }
  answer.calls = finish_calls(partial);
  return answer;
}

}  // namespace kavro::agent
