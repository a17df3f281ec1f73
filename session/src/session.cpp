// Editing a session and turning it into request messages. The conversion also heals shapes
// that a cancelled or killed turn can leave behind, because a stored session is replayed on
// every later turn and one rejected shape would make it unusable for good.
#include "kavro/session/session.hpp"

#include <algorithm>
#include <unordered_set>

#include "kavro/config/config.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/support/uuid.hpp"
#include "tool_cut.hpp"

namespace kavro::session {
namespace {

constexpr std::size_t kTranscriptMaxChars = 6000;
constexpr std::string_view kSummaryHeader = "[Context summary — earlier conversation compressed]";

std::string_view transcript_label(Role role) {
  switch (role) {
    case Role::kAssistant:
      return "Assistant";
    case Role::kTool:
      return "Tool";
    default:
      return "User";
  }
}

bool has_calls(const Message& m) { return m.tool_calls.has_value() && !m.tool_calls->empty(); }

}  // namespace

Session Session::create(std::filesystem::path cwd) {
  Session s;
  s.id = support::new_uuid_v4();
  s.cwd = std::move(cwd);
  s.created_at = support::utc_now();
  s.updated_at = s.created_at;
  return s;
}

Message& Session::push_message(Role role, std::string content,
                               std::optional<std::vector<ToolCallRecord>> tool_calls,
                               std::optional<std::string> tool_call_id) {
  Message m;
  m.id = support::new_uuid_v4();
  m.role = role;
  m.content.text = std::move(content);
  m.tool_calls = std::move(tool_calls);
  m.tool_call_id = std::move(tool_call_id);
  // Strictly after the message before it, also when the clock has not moved on or was set
  // back: the store loads a session in time order.
  m.created_at = support::utc_now();
  if (!messages.empty() && m.created_at <= messages.back().created_at) {
    m.created_at = messages.back().created_at + std::chrono::nanoseconds(1);
  }
  messages.push_back(std::move(m));
  updated_at = std::max(support::utc_now(), messages.back().created_at);
  return messages.back();
}

Message& Session::push_assistant(std::string content,
                                 std::optional<std::vector<ToolCallRecord>> tool_calls) {
  return push_message(Role::kAssistant, std::move(content), std::move(tool_calls), std::nullopt);
}

void Session::clear() {
  messages.clear();
  updated_at = support::utc_now();
}

std::span<const Message> Session::older_messages(std::size_t keep) const noexcept {
  const std::size_t count = messages.size();
  if (count <= keep) return {};
  const std::size_t cut = cut_before_tool_results(
      count - keep, 0, [&](std::size_t i) { return i < count && messages[i].role == Role::kTool; });
  return std::span<const Message>(messages).first(cut);
}

void Session::keep_last(std::size_t n) {
  const std::size_t removed = older_messages(n).size();
  if (removed == 0) return;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(removed));
  updated_at = support::utc_now();
}

void Session::compact_with_summary(std::size_t keep, std::string_view summary) {
  const std::size_t removed = older_messages(keep).size();
  if (removed == 0) return;
  Message m;
  m.id = support::new_uuid_v4();
  m.role = Role::kUser;
  m.content.text.reserve(kSummaryHeader.size() + 2 + summary.size());
  m.content.text.append(kSummaryHeader).append("\n\n").append(summary);
  // Dated like what it replaces, so it keeps its place before the kept messages.
  m.created_at = messages.front().created_at;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(removed));
  messages.insert(messages.begin(), std::move(m));
  updated_at = support::utc_now();
}

std::vector<llm::ChatMessage> Session::to_chat_messages(std::string_view system_prompt) const {
  std::vector<llm::ChatMessage> out;
  out.reserve(messages.size() + 1);
  out.push_back(llm::ChatMessage{llm::ChatRole::kSystem, std::string(system_prompt), std::nullopt,
                                 std::nullopt});

  const std::size_t count = messages.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = messages[i];
    switch (m.role) {
      case Role::kSystem:
        break;
      case Role::kUser:
        out.push_back(
            llm::ChatMessage{llm::ChatRole::kUser, m.content.text, std::nullopt, std::nullopt});
        break;
      case Role::kTool:
        if (m.tool_call_id) {
          out.push_back(
              llm::ChatMessage{llm::ChatRole::kTool, m.content.text, std::nullopt, m.tool_call_id});
        }
        break;
      case Role::kAssistant: {
        if (!has_calls(m)) {
          // An empty assistant message (a turn stopped before any output) is rejected by
          // strict endpoints and carries nothing for the model.
          if (!m.content.text.empty()) {
            out.push_back(llm::ChatMessage::assistant(m.content.text, std::nullopt));
          }
          break;
        }
        out.push_back(llm::ChatMessage::assistant(m.content.text, *m.tool_calls));

        // The results of these calls are the tool messages right after this one. Each call
        // must be answered, or the request is rejected, so unanswered ones (a cancelled or
        // killed turn) get a result saying so, after the recorded ones.
        std::unordered_set<std::string_view> answered;
        std::size_t j = i + 1;
        for (; j < count && messages[j].role == Role::kTool; ++j) {
          const Message& t = messages[j];
          if (!t.tool_call_id) continue;
          answered.insert(*t.tool_call_id);
          out.push_back(
              llm::ChatMessage{llm::ChatRole::kTool, t.content.text, std::nullopt, t.tool_call_id});
        }
        for (const auto& r : *m.tool_calls) {
          if (!answered.insert(r.id).second) continue;
          out.push_back(llm::ChatMessage{llm::ChatRole::kTool, std::string(kInterruptedToolResult),
                                         std::nullopt, r.id});
        }
        i = j - 1;
        break;
      }
    }
  }
  return out;
}

bool Session::needs_compaction(std::string_view system_prompt,
                               const config::AgentConfig& agent) const {
  return needs_compaction(system_prompt, ContextBudget::from_agent_config(agent));
}

bool Session::needs_compaction(std::string_view system_prompt, const ContextBudget& budget) const {
  const std::size_t keep = std::max<std::size_t>(budget.keep, 2);
  if (messages.size() <= keep) return false;
  return estimate_tokens(to_chat_messages(system_prompt)) > budget.token_limit();
}

std::vector<llm::ChatMessage> Session::to_chat_messages_trimmed(
    std::string_view system_prompt, const config::AgentConfig& agent) const {
  return to_chat_messages_trimmed(system_prompt, ContextBudget::from_agent_config(agent));
}

std::vector<llm::ChatMessage> Session::to_chat_messages_trimmed(std::string_view system_prompt,
                                                                const ContextBudget& budget) const {
  return trim_chat_messages(to_chat_messages(system_prompt), budget);
}

std::string Session::summary_transcript(std::span<const Message> messages) {
  std::string out;
  for (const Message& m : messages) {
    if (m.role == Role::kSystem) continue;
    const std::string_view text = support::trim(m.content.text);
    if (text.empty()) continue;
    out.append(transcript_label(m.role)).append(": ");
    // Walk at most 6000 characters and one more to learn whether the text is longer.
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < text.size() && chars < kTranscriptMaxChars) {
      (void)support::decode_utf8(text, pos);
      ++chars;
    }
    if (pos < text.size()) {
      out.append(text.substr(0, pos)).append("…");
    } else {
      out.append(text);
    }
    out.append("\n\n");
  }
  return out;
}

}  // namespace kavro::session
