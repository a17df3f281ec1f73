// Items of one network piece are handed out before the next piece is read, so a text
// fragment reaches the caller as soon as the block carrying it is complete.
#include "sse_chat_stream.hpp"

#include <fmt/format.h>

#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::llm {
namespace {

constexpr std::size_t kBodyStartShown = 100;

// A successful status over something that is not an event stream (a web server's page at a
// wrong base URL, a JSON document, an empty body) would otherwise pass for an empty answer.
LlmError not_an_event_stream(const std::string& content_type, const std::string& body_start) {
  const std::string type =
      content_type.empty()
          ? std::string("no content type")
          : "content type " +
                support::json_dump(nlohmann::json(support::to_utf8_lossy(content_type)));
  const std::string body =
      body_start.empty()
          ? std::string("an empty body")
          : "a body starting " +
                support::json_dump(nlohmann::json(support::to_utf8_lossy(body_start)));
  return LlmError::stream_parse(
      fmt::format("the response carried no stream events ({}, {})", type, body));
}

// `service_error`: what the service itself reported before the body ended, if anything.
LlmError cut_off_error(std::string_view end_marks,
                       const std::optional<std::string>& service_error) {
  std::string text =
      fmt::format("the answer was cut off (the response ended without {})", end_marks);
  if (service_error) text += ": " + *service_error;
  return LlmError::stream_parse(std::move(text));
}

}  // namespace

std::optional<StreamItem> SseChatStream::next(std::stop_token stop) {
  if (ended_) return std::nullopt;
  if (stop.stop_requested()) {
    ended_ = true;
    return std::unexpected(LlmError::cancelled());
  }
  while (pending_.empty()) {
    auto piece = response_->read(stop);
    if (!piece) {
      if (piece.error().is_cancelled()) {
        ended_ = true;
      } else {
        read_failed_ = true;
      }
      yielded_any_ = true;
      return std::unexpected(std::move(piece.error()));
    }
    if (!*piece) {
      // Whatever is left in the buffer is an unfinished block: dropped.
      ended_ = true;
      // A service that reports an error as its only event did send a stream.
      if (!yielded_any_ && !buffer_.service_error()) {
        yielded_any_ = true;
        return std::unexpected(not_an_event_stream(response_->content_type(), body_start_));
      }
      // A body that stops before the service said the answer is complete (a dropped proxy
      // connection closed cleanly, a server that died between chunks) holds only part of it.
      if (!buffer_.answer_complete() && !read_failed_) {
        return std::unexpected(cut_off_error(end_marks_, buffer_.service_error()));
      }
      return std::nullopt;
    }
    if (!yielded_any_ && body_start_.size() < kBodyStartShown) {
      body_start_.append((*piece)->substr(0, kBodyStartShown - body_start_.size()));
    }
    for (StreamItem& item : parse_(buffer_, **piece)) pending_.push_back(std::move(item));
  }
  yielded_any_ = true;
  StreamItem item = std::move(pending_.front());
  pending_.pop_front();
  return item;
}

std::expected<std::string, LlmError> read_error_body(HttpResponse& response, std::stop_token stop) {
  std::string body;
  for (;;) {
    auto piece = response.read(stop);
    if (!piece) {
      if (piece.error().is_cancelled()) return std::unexpected(std::move(piece.error()));
      return std::string();
    }
    if (!*piece) break;
    body += **piece;
  }
  return support::to_utf8_lossy(body);
}

std::string trim_trailing_slashes(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url;
}

}  // namespace kavro::llm
