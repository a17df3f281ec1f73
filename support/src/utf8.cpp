// Byte-level UTF-8 handling, written out by hand so that the lossy conversion follows the
// maximal-subpart rule exactly (one replacement character per invalid subpart).
#include "kavro/support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kavro::support {
namespace {

// Length of the valid sequence starting at text[i], or 0 with `bad_len` set to the length of
// the maximal invalid subpart (at least 1).
std::size_t valid_sequence_length(std::string_view text, std::size_t i, std::size_t& bad_len) {
  // Precondition: i < text.size(). Only this first byte is read without a bounds check.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound the second byte only. Narrowing them rejects overlong forms (E0, F0), UTF-16
  // surrogates (ED) and code points past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // C0, C1, F5 to FF, or a continuation byte in the lead position, each form an invalid subpart
    // of one byte.
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) break;
    const unsigned char x = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (k == need + 1) return need + 1;
  // k counts the lead plus the continuation bytes that fit before the break. E2 82 followed by 'A'
  // or the end gives bad_len 2 and one replacement. E0 80 gives bad_len 1, and the 80 then fails
  // on its own as a second subpart.
  bad_len = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Searches check whole blocks of mostly ASCII text: pass over it eight bytes at a time.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      // memcpy reads a possibly unaligned word without alignment or aliasing trouble; a high bit
      // set in any byte leaves the fast loop.
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The sequences of most text past ASCII (Latin, Greek, Cyrillic; the CJK and other scripts
    // of the basic plane) need no range check beyond their lead byte.
    const auto follows = [&](std::size_t k) {
      // Checking only the 10xxxxxx pattern is enough for these lead bytes, because their second
      // byte may take the full 80..BF range.
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    if (c >= 0xC2 && c <= 0xDF && follows(1)) {
      i += 2;
      continue;
    }
    if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && follows(1) && follows(2)) {
      i += 3;
      continue;
    }
    // Every other lead byte, and any short or broken sequence, goes through the full check.
    std::size_t bad = 0;
    const std::size_t n = valid_sequence_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i >= bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = valid_sequence_length(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Writes one replacement character per maximal invalid subpart and skips all `bad` bytes of
      // it.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  std::size_t bad = 0;
  // pos must be before the end of text. An invalid sequence yields 0xFFFD and moves pos by one
  // byte, not by the whole subpart, so E2 82 'A' decodes as 0xFFFD, 0xFFFD, 'A'. A validly encoded
  // U+FFFD also yields 0xFFFD.
  const std::size_t n = valid_sequence_length(text, pos, bad);
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]));
  };
  char32_t cp = 0xFFFD;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    case 4:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
    default:
      break;
  }
  pos += n == 0 ? 1 : n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they are written as U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Worked example: U+20AC gives the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::size_t bad = 0;
    // The trim stops at an invalid byte, so invalid bytes are never treated as white space.
    if (valid_sequence_length(text, pos, bad) == 0) break;
    const char32_t cp = decode_utf8(text, next);
    if (!is_unicode_white_space(cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to reach the lead byte of the last
    // character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t pos = start;
    std::size_t bad = 0;
    // The sequence from that lead must be valid and end exactly at `end`; otherwise the trim
    // stops, so a broken tail is kept. For example, "a" followed by C2 A0 (U+00A0) trims to "a".
    if (valid_sequence_length(text, start, bad) != end - start) break;
    if (!is_unicode_white_space(decode_utf8(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Only A to Z are folded; bytes from 0x80 up must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    // Counts every byte that is not a continuation byte: each ASCII or stray lead byte counts one,
    // and a stray continuation byte counts none. For valid UTF-8 the result equals the number of
    // code points.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace kavro::support
