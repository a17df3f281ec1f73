// The ChatStream both providers return: the body of a successful response fed through the
// provider's event parser, one network piece at a time.
#pragma once

#include <deque>
#include <memory>

#include "http_client.hpp"
#include "kavro/llm/provider.hpp"
#include "kavro/llm/sse.hpp"

namespace kavro::llm {

using SseParser = std::vector<StreamItem> (*)(SseBuffer&, std::string_view);

// A body that ends cleanly before the parser saw the answer complete yields one StreamParse
// item saying the answer was cut off, so a partial answer is never taken for a whole one.
// `end_marks` names what was missing in that item ("a finish_reason or [DONE]").
class SseChatStream final : public ChatStream {
 public:
  SseChatStream(std::unique_ptr<HttpResponse> response, SseParser parse, std::string_view end_marks)
      : response_(std::move(response)), parse_(parse), end_marks_(end_marks) {}

  [[nodiscard]] std::optional<StreamItem> next(std::stop_token stop) override;

 private:
  std::unique_ptr<HttpResponse> response_;
  SseParser parse_;
  std::string_view end_marks_;
  SseBuffer buffer_;
  std::deque<StreamItem> pending_;
  bool ended_ = false;
  bool yielded_any_ = false;
  bool read_failed_ = false;  // the body ended with a read error, already reported
  // The start of the body, kept to describe a response that turns out to be no event stream.
  std::string body_start_;
};

// Reads the rest of an error response as text (invalid UTF-8 replaced); the empty text when
// the body cannot be read. Cancelled when `stop` is requested.
[[nodiscard]] std::expected<std::string, LlmError> read_error_body(HttpResponse& response,
                                                                   std::stop_token stop);

// `base_url` without any trailing "/".
[[nodiscard]] std::string trim_trailing_slashes(std::string base_url);

}  // namespace kavro::llm
