// Fitting a request into the model's context window with a cheap estimate: about four bytes
// a token plus a fixed cost per message. Only lengths are read, never the text.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "kavro/config/config.hpp"
#include "kavro/session/session.hpp"
#include "kavro/support/saturating.hpp"
#include "tool_cut.hpp"

namespace kavro::session {
namespace {

// The cap keeps a huge per-message byte count from wrapping when it is narrowed to 32 bits.
std::uint32_t clamp_to_u32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

// A configured keep below 2 is raised: compaction_keep_messages = 0 gives keep = 2.
ContextBudget ContextBudget::from_agent_config(const config::AgentConfig& agent) {
  return ContextBudget{std::max<std::size_t>(agent.compaction_keep_messages, 2),
                       agent.context_window_tokens, agent.compaction_threshold};
}

// Example: 128000 × 0.85 gives 108800.
std::uint32_t ContextBudget::token_limit() const noexcept {
  const float product = static_cast<float>(context_window_tokens) * compaction_threshold;
  // Converting an out-of-range float to an integer is undefined, so clamp first.
  if (!(product > 0.0f)) return 0;  // also NaN
  // UINT32_MAX is not exactly representable as a float, so the bound is tested against 2^32, which
  // is.
  if (product >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(product);
}

// Example: 10 content bytes plus 6 argument bytes give 16 / 4 = 4, plus 8, so 12 for that message.
std::uint32_t estimate_tokens(const std::vector<llm::ChatMessage>& messages) noexcept {
  std::uint32_t total = 0;
  for (const auto& m : messages) {
    std::size_t bytes = m.content ? m.content->size() : 0;
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) bytes += call.arguments.size();
    }
    total = support::saturating_add(total, clamp_to_u32(bytes / 4));
    total = support::saturating_add(total, std::uint32_t{8});
  }
  return total;
}

std::vector<llm::ChatMessage> trim_chat_messages(std::vector<llm::ChatMessage> messages,
                                                 const ContextBudget& budget) {
  if (messages.empty()) return messages;
  if (estimate_tokens(messages) <= budget.token_limit()) return messages;
  // The clamp is repeated because a budget built directly, not from a config, can hold keep below
  // 2.
  const std::size_t keep = std::max<std::size_t>(budget.keep, 2);
  const std::size_t n = messages.size();
  // At least one message must lie between the system message and the kept tail for anything to be
  // dropped.
  if (n <= keep + 1) return messages;

  // The floor of 1 keeps index 0, the system message, out of the omitted range. Example: n = 20,
  // keep = 12 starts the cut at 8, omitting indexes 1 to 7.
  const std::size_t cut = cut_before_tool_results(n - keep, 1, [&](std::size_t i) {
    return i < n && messages[i].role == llm::ChatRole::kTool;
  });
  const std::size_t omitted = cut - 1;
  // If the cut moved all the way back to 1, nothing can be dropped, and the list is returned over
  // budget.
  if (omitted == 0) return messages;

  std::vector<llm::ChatMessage> out;
  // The reserve covers the kept tail plus the system message and the marker.
  out.reserve(n - cut + 2);
  out.push_back(std::move(messages.front()));
  out.push_back(llm::ChatMessage{
      llm::ChatRole::kUser,
      fmt::format("[Context compacted: {} earlier messages omitted to fit the context window]",
                  omitted),
      std::nullopt, std::nullopt});
  out.insert(out.end(),
             std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(cut)),
             std::make_move_iterator(messages.end()));
  return out;
}

}  // namespace kavro::session
