// Builders and arithmetic of the chat value types.
#include "kavro/llm/chat.hpp"

#include "kavro/support/saturating.hpp"

namespace kavro::llm {

std::string_view role_name(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::kSystem:
      return "system";
    case ChatRole::kUser:
      return "user";
    case ChatRole::kAssistant:
      return "assistant";
    case ChatRole::kTool:
      return "tool";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "user";
}

ChatMessage ChatMessage::assistant(std::string content,
                                   std::optional<std::vector<ToolCall>> tool_calls) {
  ChatMessage message;
  message.role = ChatRole::kAssistant;
  // Empty text is stored as absent, so the request encoders skip it instead of sending an empty
  // block.
  if (!content.empty()) message.content = std::move(content);
  message.tool_calls = std::move(tool_calls);
  return message;
}

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) noexcept {
  // Totals clamp at the type's maximum instead of wrapping, so long sessions never report a small
  // count.
  input_tokens = support::saturating_add(input_tokens, other.input_tokens);
  output_tokens = support::saturating_add(output_tokens, other.output_tokens);
  return *this;
}

}  // namespace kavro::llm
