// The two server-sent-event parsers: bytes of a streamed answer in, stream items out.
//
// Each response owns one SseBuffer; each network chunk is passed to the parser as it arrives,
// which returns the items of the blocks that chunk completed. A block ends at a blank line (LF LF,
// or CR LF CR LF from services that frame lines with CR LF); an unfinished block waits in
// the buffer. A character split between two chunks is kept whole. Pure functions of the
// buffer and the chunk (apart from debug/warn log events), so any thread may run them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/llm/provider.hpp"

namespace kavro::llm {

class SseBuffer {
 public:
  // A block that grows past this without its blank line is dropped (one StreamParse item),
  // so a service that never ends a block cannot grow the buffer without bound.
  static constexpr std::size_t kDefaultMaxBlockBytes = 16 * 1024 * 1024;

  SseBuffer() = default;
  explicit SseBuffer(std::size_t max_block_bytes) : max_block_bytes_(max_block_bytes) {}

  // Appends one chunk (decoded lossily as UTF-8; an incomplete character at its end waits for
  // the next chunk) and calls `on_block` with each completed block, without its blank line.
  // Returns true when an oversized block was dropped during this call, false otherwise.
  template <typename OnBlock>
  bool feed(std::string_view chunk, OnBlock&& on_block);

  [[nodiscard]] std::size_t max_block_bytes() const noexcept { return max_block_bytes_; }

  // The text received and not yet cut into blocks.
  [[nodiscard]] std::string_view pending() const noexcept {
    return std::string_view(text_).substr(start_);
  }

  // Set by the parser once the service has said its answer is complete (a finish reason or
  // "[DONE]"; message_delta or message_stop), so a body that simply stops before that can be
  // told apart from a whole answer.
  void mark_answer_complete() noexcept { answer_complete_ = true; }
  [[nodiscard]] bool answer_complete() const noexcept { return answer_complete_; }

  // The error the service reported inside the stream ("overloaded_error: Overloaded"), kept
  // so that the error which ends the answer can name the cause instead of only its effect.
  void note_service_error(std::string text) { service_error_ = std::move(text); }
  [[nodiscard]] const std::optional<std::string>& service_error() const noexcept {
    return service_error_;
  }

 private:
  void append(std::string_view chunk);
  // The next complete block, or false; blocks of a dropped oversized block are skipped.
  // `block` views into the buffer until the next compact().
  bool next_block(std::string_view& block);
  // Drops a block over the limit; true when something was dropped.
  bool enforce_limit();
  void compact();

  std::string text_;
  std::size_t start_ = 0;    // first byte not yet cut into a block
  std::size_t scan_ = 0;     // no block separator starts before this offset
  std::string utf8_tail_;    // bytes of a character split by the network
  bool discarding_ = false;  // inside an oversized block, waiting for its end
  bool answer_complete_ = false;
  std::optional<std::string> service_error_;
  std::size_t max_block_bytes_ = kDefaultMaxBlockBytes;
};

template <typename OnBlock>
bool SseBuffer::feed(std::string_view chunk, OnBlock&& on_block) {
  append(chunk);
  std::string_view block;
  while (next_block(block)) on_block(block);
  const bool dropped = enforce_limit();
  compact();
  return dropped;
}

// The item reported when a block over the buffer's limit was dropped.
[[nodiscard]] LlmError oversized_block_error(const SseBuffer& buffer);

// OpenAI-style chat-completion chunks ("data: " lines, "[DONE]"). "[DONE]" and a choice with a
// finish_reason mark the answer complete.
[[nodiscard]] std::vector<StreamItem> parse_openai_sse(SseBuffer& buffer, std::string_view chunk);

// Anthropic-style message events ("event: " and "data: " lines). message_delta (which carries
// the stop reason) and message_stop mark the answer complete.
[[nodiscard]] std::vector<StreamItem> parse_anthropic_sse(SseBuffer& buffer,
                                                          std::string_view chunk);

}  // namespace kavro::llm
