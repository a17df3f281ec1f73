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

// Length of the whole sequence that `lead` announces (0 for a byte that cannot lead).
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// How many leading bytes of `bytes` form a valid sequence or a valid start of one: the unit
// that lossy decoding turns into one character or one replacement character.
std::size_t valid_prefix_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const std::size_t need = sequence_length(bytes[0]);
  if (need == 0) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t n = 1;
  while (n < need && n < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[n]);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (n == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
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
  std::string_view rest = chunk;
  if (!utf8_tail_.empty()) {
    // The held bytes start a character: decide it together with the first bytes of the
    // chunk, exactly as if the two pieces had arrived as one.
    const std::size_t held = utf8_tail_.size();
    std::string joined = std::move(utf8_tail_);
    utf8_tail_.clear();
    joined.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), 3)));
    const std::size_t unit = valid_prefix_length(joined);
    if (unit <= held) {
      // The chunk does not continue the character: the held bytes are invalid on their own.
      append_lossy(text_, std::string_view(joined).substr(0, held));
    } else if (unit == joined.size() && unit < sequence_length(joined[0])) {
      utf8_tail_ = std::move(joined);  // still unfinished: the chunk was tiny
      return;
    } else {
      append_lossy(text_, std::string_view(joined).substr(0, unit));
      rest = chunk.substr(unit - held);
    }
  }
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
