// Items of one network piece are handed out before the next piece is read, so a text
// fragment reaches the caller as soon as the block carrying it is complete.
#include "sse_chat_stream.hpp"

#include "kavro/support/utf8.hpp"

namespace kavro::llm {

std::optional<StreamItem> SseChatStream::next(std::stop_token stop) {
  if (ended_) return std::nullopt;
  if (stop.stop_requested()) {
    ended_ = true;
    return std::unexpected(LlmError::cancelled());
  }
  while (pending_.empty()) {
    auto piece = response_->read(stop);
    if (!piece) {
      if (piece.error().is_cancelled()) ended_ = true;
      return std::unexpected(std::move(piece.error()));
    }
    if (!*piece) {
      // Whatever is left in the buffer is an unfinished block: dropped.
      ended_ = true;
      return std::nullopt;
    }
    for (StreamItem& item : parse_(buffer_, **piece)) pending_.push_back(std::move(item));
  }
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
