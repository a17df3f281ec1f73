// Builders and arithmetic of the chat value types.
#include "kavro/llm/chat.hpp"

#include "kavro/support/saturating.hpp"

namespace kavro::llm {

std::string_view role_name(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  return "user";
}

ChatMessage ChatMessage::assistant(std::string content,
                                   std::optional<std::vector<ToolCall>> tool_calls) {
  ChatMessage message;
  message.role = ChatRole::Assistant;
  if (!content.empty()) message.content = std::move(content);
  message.tool_calls = std::move(tool_calls);
  return message;
}

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) noexcept {
  input_tokens = support::saturating_add(input_tokens, other.input_tokens);
  output_tokens = support::saturating_add(output_tokens, other.output_tokens);
  return *this;
}

}  // namespace kavro::llm
