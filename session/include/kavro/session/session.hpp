// The conversation record and what turns it into the messages of a model request: one
// Session holds its messages in the order the conversation happened, and the functions here
// convert, estimate and trim without ever changing what is stored.
//
// Plain data: a Session has no lock of its own; its owner serialises access. Nothing here
// fails, blocks or does I/O beyond reading the clock and drawing random ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/llm/chat.hpp"
#include "kavro/support/time.hpp"

namespace kavro::config {
struct AgentConfig;
}

namespace kavro::session {

using support::UtcTime;

// Who speaks: the model client's role, so a stored message becomes a request message without
// conversion. The store and the export write it as llm::role_name does: "system", "user",
// "assistant", "tool".
using Role = llm::ChatRole;

// The text of a message. A tagged union with one variant, text; the export writes it as
// {"Text": ...}.
struct MessageContent {
  std::string text;
  bool operator==(const MessageContent&) const = default;
};

// A tool call as the session keeps it: the model client's own. `arguments` is the JSON text
// as the model sent it, never parsed here.
using ToolCallRecord = llm::ToolCall;

struct Message {
  std::string id;  // random UUID v4
  Role role = Role::kUser;
  MessageContent content;
  // Absent and present-but-empty are different and both survive the store.
  std::optional<std::vector<ToolCallRecord>> tool_calls;
  // On a tool message: the id of the call it answers.
  std::optional<std::string> tool_call_id;
  UtcTime created_at;

  bool operator==(const Message&) const = default;
};

// The numbers the context-window functions work with.
struct ContextBudget {
  std::size_t keep = 12;  // newest messages always kept; at least 2 when built from a config
  std::uint32_t context_window_tokens = 128000;
  float compaction_threshold = 0.85f;

  // keep = max(compaction_keep_messages, 2), the other two copied.
  [[nodiscard]] static ContextBudget from_agent_config(const config::AgentConfig& agent);

  // context_window_tokens × compaction_threshold in float, truncated toward zero; a product
  // of 2^32 or more gives 4294967295, a negative or NaN product gives 0.
  [[nodiscard]] std::uint32_t token_limit() const noexcept;
};

// Sum over the messages of floor(bytes of content and of every call's arguments / 4) + 8,
// saturating at 4294967295. Reads only lengths.
[[nodiscard]] std::uint32_t estimate_tokens(const std::vector<llm::ChatMessage>& messages) noexcept;

// The request side of the context window. When the estimate is over the budget's limit and
// the list has more than keep + 1 messages, the result is the first (system) message, a user
// marker "[Context compacted: N earlier messages omitted to fit the context window]", and
// the newest keep messages, except that the kept tail never begins with a tool result: the
// cut moves back to the assistant message that owns it. Otherwise the list comes back as it
// was. The result is not estimated again.
[[nodiscard]] std::vector<llm::ChatMessage> trim_chat_messages(
    std::vector<llm::ChatMessage> messages, const ContextBudget& budget);

struct Session {
  std::string id;  // random UUID v4; loaded sessions keep theirs
  std::filesystem::path cwd;
  std::vector<Message> messages;     // oldest first
  std::optional<std::string> title;  // nothing sets it; the store keeps it
  UtcTime created_at;
  UtcTime updated_at;  // moved forward by every operation that changes `messages`

  // A new, empty session for `cwd`; both times from one clock reading.
  [[nodiscard]] static Session create(std::filesystem::path cwd);

  // Appends a message with a new id and created_at = now (or 1 ns after the last message's,
  // when now is not later), then sets updated_at = now.
  // The reference is valid until the message list next changes.
  Message& push_message(Role role, std::string content,
                        std::optional<std::vector<ToolCallRecord>> tool_calls = std::nullopt,
                        std::optional<std::string> tool_call_id = std::nullopt);
  Message& push_assistant(std::string content,
                          std::optional<std::vector<ToolCallRecord>> tool_calls = std::nullopt);

  // Removes every message; updated_at = now.
  void clear();

  // The messages that keep_last(keep) and compact_with_summary(keep, ...) remove: the oldest
  // count − keep, fewer when that cut would separate tool results from the assistant message
  // that asked for them (the kept part never begins with a tool message). Empty when the
  // session holds keep messages or fewer. Compaction summarises exactly these.
  [[nodiscard]] std::span<const Message> older_messages(std::size_t keep) const noexcept;

  // Removes older_messages(n); updated_at = now when something was removed.
  void keep_last(std::size_t n);

  // Replaces older_messages(keep) by one user message "[Context summary — earlier
  // conversation compressed]\n\n{summary}" dated like the oldest removed message. When
  // nothing would be removed, nothing changes (updated_at included).
  void compact_with_summary(std::size_t keep, std::string_view summary);

  // The chat messages of a request: the system prompt first, then the conversation.
  // Session system messages and tool messages without tool_call_id are left out, and so is
  // an assistant message with neither text nor tool calls. A tool call that has no result
  // among the tool messages right after its assistant message (a cancelled or killed turn)
  // gets a tool message saying it was interrupted, after the existing results.
  [[nodiscard]] std::vector<llm::ChatMessage> to_chat_messages(
      std::string_view system_prompt) const;

  // Estimate of to_chat_messages over the limit, and more than max(keep, 2) messages.
  [[nodiscard]] bool needs_compaction(std::string_view system_prompt,
                                      const config::AgentConfig& agent) const;
  [[nodiscard]] bool needs_compaction(std::string_view system_prompt,
                                      const ContextBudget& budget) const;

  // to_chat_messages passed through trim_chat_messages: the list of every model round.
  [[nodiscard]] std::vector<llm::ChatMessage> to_chat_messages_trimmed(
      std::string_view system_prompt, const config::AgentConfig& agent) const;
  [[nodiscard]] std::vector<llm::ChatMessage> to_chat_messages_trimmed(
      std::string_view system_prompt, const ContextBudget& budget) const;

  // The plain-text transcript for the summarising model: "{Label}: {text}\n\n" per message
  // with a non-blank trimmed text (system messages skipped), texts over 6000 characters cut
  // to 6000 plus "…". Contents only; tool calls and ids are left out.
  [[nodiscard]] static std::string summary_transcript(std::span<const Message> messages);

  bool operator==(const Session&) const = default;
};

// The marker text of a tool call that never got its result.
inline constexpr std::string_view kInterruptedToolResult =
    "tool call interrupted: no result was recorded";

}  // namespace kavro::session
