// Shrinks a conversation that no longer fits the context window: the older part becomes a
// model-written summary, or is dropped when no summary can be had and the caller allows it.
// The session is touched only once the answer is complete, so a stop or a refused fallback
// leaves it exactly as it was.
#include <fmt/format.h>

#include <algorithm>

#include "agent_log.hpp"
#include "kavro/agent/agent.hpp"
#include "kavro/support/utf8.hpp"
#include "model_answer.hpp"

namespace kavro::agent {
namespace {

// The fixed system message of the summary request; the answer language goes into the user message
// instead.
constexpr std::string_view kCompactionPrompt =
    "You compress conversation history for a coding assistant context window.\n\n"
    "Produce a dense summary that preserves:\n"
    "- User goals, requirements, and constraints\n"
    "- Key decisions, conclusions, and agreed approaches\n"
    "- Important file paths, symbols, commands, and code changes\n"
    "- Unresolved tasks, errors, and open questions\n\n"
    "Do not invent facts. Omit small talk. Use the same language as the conversation.";

}  // namespace

std::expected<void, AgentError> Agent::compact_session(session::Session& session,
                                                       const session::SessionStore& store,
                                                       std::stop_token stop,
                                                       SummaryFailure on_failure) const {
  const config::Config& cfg = config_->config;
  // At least two messages are always kept, even when configured to 0 or 1. With keep 6 and 10
  // messages, the oldest 4 are compacted; 6 or fewer messages return success without touching or
  // saving the session.
  const std::size_t keep = std::max<std::size_t>(cfg.agent.compaction_keep_messages, 2);
  if (session.messages.size() <= keep) return {};

  const auto save = [&]() -> std::expected<void, AgentError> {
    if (auto saved = store.save(session); !saved) {
      return std::unexpected(AgentError::session(std::move(saved.error())));
    }
    return {};
  };

  // When the older part is only whitespace, there is nothing to summarise: it is dropped and saved
  // with no model call.
  const std::string transcript = session::Session::summary_transcript(session.older_messages(keep));
  if (support::trim(transcript).empty()) {
    session.keep_last(keep);
    return save();
  }

  // The model and provider are read once, so a switch during the request does not affect this
  // compaction.
  const std::string model = model_->get();
  const auto provider = this->provider();
  llm::ChatRequest request{
      .model = model,
      .messages = {llm::ChatMessage{.role = llm::ChatRole::kSystem,
                                    .content = std::string(kCompactionPrompt),
                                    .tool_calls = std::nullopt,
                                    .tool_call_id = std::nullopt},
                   llm::ChatMessage{.role = llm::ChatRole::kUser,
                                    .content = fmt::format(
                                        "Summarize the conversation below. Write the summary in "
                                        "{}.\n\n{}",
                                        cfg.defaults.language, transcript),
                                    .tool_calls = std::nullopt,
                                    .tool_call_id = std::nullopt}},
      .tools = std::nullopt,
      .temperature = 0.1f,
      .max_tokens = std::max<std::uint32_t>(
          std::min(cfg.agent.compaction_summary_max_tokens, cfg.defaults.max_tokens), 256),
  };

  // The request is moved into request_answer, so this runs once. A blank answer becomes an error
  // and is treated like a failed request.
  const auto summarise = [&]() -> std::expected<std::string, llm::LlmError> {
    auto answer = request_answer(*provider, std::move(request), stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::string summary(support::trim(answer->text));
    if (summary.empty()) {
      return std::unexpected(llm::LlmError::empty_answer("compaction summary"));
    }
    return summary;
  };

  auto summary = summarise();
  if (!summary) {
    // A stop is checked before on_failure, so even kTruncate leaves the session exactly as it was.
    if (summary.error().is_cancelled()) return std::unexpected(AgentError::cancelled());
    if (on_failure == SummaryFailure::kFail) {
      return std::unexpected(AgentError::llm(std::move(summary.error())));
    }
    kCompactLog.warn("LLM compaction failed; falling back to truncation error={}",
                     support::lazy_log_value([&] { return summary.error().message(); }));
    session.keep_last(keep);
    return save();
  }
  // The messages older than the last keep are replaced by the summary; only now is the session
  // changed, and then saved.
  session.compact_with_summary(keep, *summary);
  return save();
}

}  // namespace kavro::agent
