// The values that cross the border between the agent and a model service, whatever the wire
// style: the request that goes out and the stream events that come back. Nothing here knows
// about HTTP or JSON framing; the providers translate both directions.
//
// All types are plain owned values: moved into a request, copied where a caller keeps them,
// never shared or locked. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::llm {

// Same four values, in the same order, as the session's Role; conversion is one to one.
enum class ChatRole { kSystem, kUser, kAssistant, kTool };

// "system", "user", "assistant", "tool": the role as wire formats write it.
[[nodiscard]] std::string_view role_name(ChatRole role) noexcept;

// One call of a tool by the model. `arguments` is the JSON text exactly as streamed.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCall&) const = default;
};

// One message of a request. An absent content differs from an empty one; an absent call
// list differs from an empty one. System, User and Tool messages are filled in field by
// field; assistant messages come from ChatMessage::assistant.
struct ChatMessage {
  ChatRole role = ChatRole::kUser;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  // On a Tool message: the id of the call whose result it carries.
  std::optional<std::string> tool_call_id;

  // Content absent when `content` is empty; `tool_calls` kept exactly as passed (an empty
  // list stays present).
  [[nodiscard]] static ChatMessage assistant(std::string content,
                                             std::optional<std::vector<ToolCall>> tool_calls);

  bool operator==(const ChatMessage&) const = default;
};

// One tool offered to the model; `parameters` is a JSON Schema object.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;

  bool operator==(const ToolDefinition&) const = default;
};

// One request to a provider. `tools` absent: no tools offered; present (even empty): the
// list is offered. Absent temperature / max_tokens: the provider's own rule applies.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// Token counts reported by a service. Adding saturates at 4294967295 per field.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  TokenUsage& operator+=(const TokenUsage& other) noexcept;
  [[nodiscard]] friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) noexcept {
    a += b;
    return a;
  }
  bool operator==(const TokenUsage&) const = default;
};

// The next fragment of the answer text; providers never emit an empty one.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};

// A fragment of one tool call. Fragments of one call share `index`; `arguments` pieces are
// appended in arrival order; id and name are present when the service sent them here.
struct ToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const ToolCallDelta&) const = default;
};

// Counts reported by the service for this answer; one answer may carry several.
struct Usage {
  TokenUsage usage;
  bool operator==(const Usage&) const = default;
};

// The service marked the end of the answer. A marker only: it may come more than once and
// further events may follow; the stream ends when the response ends.
struct Done {
  bool operator==(const Done&) const = default;
};

// One item of a streamed answer, in the order the service produced the data.
using StreamEvent = std::variant<TextDelta, ToolCallDelta, Usage, Done>;

}  // namespace kavro::llm
