// Cutting a byte stream into server-sent-event blocks. Offsets instead of erasing each
// block, and a remembered scan position, keep this linear however the network splits the
// stream.
#include <algorithm>
#include <cstring>

#include "kavro/llm/sse.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::llm {
namespace {

// Length of an unfinished character at the end of `data` (a lead byte followed by fewer
// continuation bytes than it announces), or 0.
std::size_t incomplete_suffix(std::string_view data) {
  const std::size_t n = data.size();
  for (std::size_t i = 1; i <= 3 && i <= n; ++i) {
    const auto b = static_cast<unsigned char>(data[n - i]);
    if (b >= 0x80 && b <= 0xBF) continue;
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
    }
    return need > i ? i : 0;
  }
  return 0;
}

void append_lossy(std::string& out, std::string_view data) {
  if (support::is_valid_utf8(data)) {
    out.append(data);
  } else {
    out.append(support::to_utf8_lossy(data));
  }
}

}  // namespace

void SseBuffer::append(std::string_view chunk) {
  if (utf8_tail_.empty()) {
    const std::size_t keep = incomplete_suffix(chunk);
    append_lossy(text_, chunk.substr(0, chunk.size() - keep));
    utf8_tail_.assign(chunk.substr(chunk.size() - keep));
    return;
  }
  // Only the few bytes around the split character are copied.
  std::string joined = std::move(utf8_tail_);
  utf8_tail_.clear();
  const std::size_t head = std::min<std::size_t>(chunk.size(), 4);
  joined.append(chunk.substr(0, head));
  if (head == chunk.size()) {
    const std::size_t keep = incomplete_suffix(joined);
    append_lossy(text_, std::string_view(joined).substr(0, joined.size() - keep));
    utf8_tail_.assign(std::string_view(joined).substr(joined.size() - keep));
    return;
  }
  // The held bytes start a character, so decoding them together with the first bytes of
  // the chunk gives the same text as decoding the two pieces in one go.
  std::string_view joined_view(joined);
  std::size_t pos = 0;
  std::size_t valid_end = 0;
  // Decode whole characters of `joined` until we are past the held bytes.
  const std::size_t held = joined.size() - head;
  while (pos < held) {
    (void)support::decode_utf8(joined_view, pos);
    valid_end = pos;
  }
  append_lossy(text_, joined_view.substr(0, valid_end));
  const std::size_t consumed = valid_end - held;  // bytes of the chunk already taken
  const std::string_view rest = chunk.substr(consumed);
  const std::size_t keep = incomplete_suffix(rest);
  append_lossy(text_, rest.substr(0, rest.size() - keep));
  utf8_tail_.assign(rest.substr(rest.size() - keep));
}

bool SseBuffer::next_block(std::string_view& block) {
  for (;;) {
    const std::size_t size = text_.size();
    std::size_t p = std::max(scan_, start_);
    bool found = false;
    std::size_t sep_len = 0;
    std::size_t lf = 0;
    while (p < size) {
      const void* hit = std::memchr(text_.data() + p, '\n', size - p);
      if (hit == nullptr) {
        p = size;
        break;
      }
      lf = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      if (lf + 1 >= size) {
        p = lf;  // the separator may complete with the next chunk
        break;
      }
      if (text_[lf + 1] == '\n') {
        found = true;
        sep_len = 2;
        break;
      }
      if (text_[lf + 1] == '\r') {
        if (lf + 2 >= size) {
          p = lf;
          break;
        }
        if (text_[lf + 2] == '\n') {
          found = true;
          sep_len = 3;
          break;
        }
      }
      p = lf + 1;
    }
    if (!found) {
      scan_ = p;
      return false;
    }
    std::string_view candidate(text_.data() + start_, lf - start_);
    // With CR LF framing the last line's CR belongs to the blank line.
    if (sep_len == 3 && !candidate.empty() && candidate.back() == '\r') {
      candidate.remove_suffix(1);
    }
    start_ = lf + sep_len;
    scan_ = start_;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    block = candidate;
    return true;
  }
}

bool SseBuffer::enforce_limit() {
  const std::size_t pending_bytes = text_.size() - start_;
  if (pending_bytes <= max_block_bytes_ && !discarding_) return false;
  if (discarding_ && pending_bytes <= 2) return false;
  const bool first = !discarding_;
  discarding_ = true;
  // Keep the last two bytes: they may begin the blank line that ends the dropped block.
  start_ = text_.size() - std::min<std::size_t>(pending_bytes, 2);
  scan_ = start_;
  return first;
}

LlmError oversized_block_error(const SseBuffer& buffer) {
  return LlmError::stream_parse("event block larger than " +
                                std::to_string(buffer.max_block_bytes()) +
                                " bytes without a blank line; dropped");
}

void SseBuffer::compact() {
  if (start_ == 0) return;
  text_.erase(0, start_);
  scan_ -= std::min(scan_, start_);
  start_ = 0;
}

}  // namespace kavro::llm
