// One model request carried to its complete answer: the stream read to its end, text pieces
// passed on as they arrive, tool-call fragments put together. Shared by the turn's rounds and
// by compaction, so both see a stop and a failed stream the same way.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/llm/provider.hpp"
#include "kavro/session/session.hpp"

namespace kavro::agent {

struct ModelAnswer {
  std::string text;
  std::vector<session::ToolCallRecord> calls;  // in index order, each with an id
  std::optional<llm::TokenUsage> usage;        // the last one the stream reported
};

// Sends `request` and reads the answer to its end. The first error (of the request or of a
// stream item) ends it; a stop that cuts the wait short is LlmError::cancelled(). An answer
// whose stream ended is complete, even when a stop came after its last item.
[[nodiscard]] std::expected<ModelAnswer, llm::LlmError> request_answer(
    const llm::LlmProvider& provider, llm::ChatRequest request, std::stop_token stop,
    const std::function<void(const std::string&)>& on_text = {});

}  // namespace kavro::agent
