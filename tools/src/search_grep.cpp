// The line search. Each file is searched a block of lines at a time (see search_read.hpp);
// when the expression cannot see past a line's edge, its multi-line form runs over a whole
// block at once and only matching lines are looked at, otherwise each line is matched on its
// own.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "search_grep.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kavro/support/utf8.hpp"

namespace kavro::tools {
namespace {

// What one pcre2_match may spend, in the engine's own count of backtracking steps: a base
// plus a share per byte of the subject, so that a pattern that backtracks without end costs
// a bounded multiple of the text however many lines it meets (200,000 short lines at a fixed
// 200,000 steps each took minutes). Ordinary patterns need a few steps a byte; nested
// repeats such as (.*)(.*)x need some square of the line's length, so a line that reaches
// the share is tried again with the old fixed limit, for as long as a searcher's reserve
// lasts. A match that reaches the limit it was given counts as no match.
constexpr std::uint32_t kMatchBase = 500;
constexpr std::uint32_t kMatchPerByte = 16;
constexpr std::uint32_t kMatchRetryLimit = 200'000;
constexpr std::uint64_t kMatchRetryReserve = 40'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

pcre2_code* compile_code(std::string_view pattern, std::uint32_t extra, std::string* error) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) {
    if (error != nullptr) *error = "out of memory";
    return nullptr;
  }
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 kCompileOptions | extra, &code, &offset, cc);
  pcre2_compile_context_free(cc);
  if (re == nullptr && error != nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(code, text, sizeof text);
    *error = fmt::format("{} at offset {}", reinterpret_cast<const char*>(text), offset);
  }
  return re;
}

std::uint32_t match_limit(std::size_t subject_bytes) {
  const std::uint64_t limit = kMatchBase + std::uint64_t{kMatchPerByte} * subject_bytes;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
}

// The engine counts backtracking steps, not the characters a step scans, so the constructs
// that make a backtracking search scan a line once from every place in it (a back reference,
// a look-ahead over a repeat) or without end (recursion) would escape the limit above: a
// grep for "(\w+)\s+\1\b" over one minified line of 1 MiB ran for some 40 minutes. They are
// refused, as a matcher of linear cost refuses them. PCRE2's own parse finds them: with
// automatic callouts each item of the pattern is listed with its text. Look-behind stays: its
// length is fixed, so it costs a bounded amount at each place.
struct Unsupported {
  std::string_view what;
  std::size_t offset = 0;
};

int find_unsupported(pcre2_callout_enumerate_block* block, void* data) {
  auto& found = *static_cast<std::pair<std::string_view, Unsupported>*>(data);
  const std::string_view item = found.first.substr(
      block->pattern_position, std::min<std::size_t>(block->next_item_length, 64));
  const auto starts = [&](std::string_view prefix) { return item.starts_with(prefix); };
  const auto digit_at = [&](std::size_t i) {
    return i < item.size() && item[i] >= '0' && item[i] <= '9';
  };
  std::string_view what;
  if (starts("(?=") || starts("(?!") || starts("(?*") || starts("(*pla:") || starts("(*nla:") ||
      starts("(*napla:") || starts("(*positive_lookahead:") || starts("(*negative_lookahead:") ||
      starts("(*non_atomic_positive_lookahead:")) {
    what = "look-ahead assertions are not supported";
  } else if (starts("(?R") || starts("(?&") || starts("(?P>") || starts("\\g<") || starts("\\g'") ||
             (starts("(?") && digit_at(2)) || ((starts("(?+") || starts("(?-")) && digit_at(3))) {
    what = "recursion and subroutine calls are not supported";
  } else {
    return 0;
  }
  found.second = {what, block->pattern_position};
  return 1;
}

std::optional<std::string> unsupported_construct(std::string_view pattern, pcre2_code* code) {
  std::uint32_t backrefs = 0;
  pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &backrefs);
  if (backrefs > 0) return "back references are not supported";
  pcre2_code* listed = compile_code(pattern, PCRE2_AUTO_CALLOUT, nullptr);
  if (listed == nullptr) return "out of memory";
  std::pair<std::string_view, Unsupported> found{pattern, {}};
  pcre2_callout_enumerate(listed, find_unsupported, &found);
  pcre2_code_free(listed);
  if (found.second.what.empty()) return std::nullopt;
  return fmt::format("{} at offset {}", found.second.what, found.second.offset);
}

// Before the code's first match, so that every match of it runs the same way.
void* jit_once(void* code, bool& jitted) {
  if (!jitted) {
    // Where JIT is missing, the interpreter serves.
    pcre2_jit_compile(as_code(code), PCRE2_JIT_COMPLETE);
    jitted = true;
  }
  return code;
}

// Every line number of a search comes from here, over every byte of the file, so it stays
// in vector registers: a popcount per 16 bytes is a library call on the baseline x86-64 target.
std::size_t count_newlines(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  const auto newlines = [&](const char* at) {  // -1 in each lane that holds a "\n"
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), nl);
  };
  // Subtracting the comparisons counts each lane's "\n"s in the lane; the lanes are summed
  // before they could wrap (63 rounds of 4 stay below 256).
  const auto add_lanes = [&](__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  };
  while (end - p >= 64) {
    const std::size_t rounds = std::min<std::size_t>(static_cast<std::size_t>(end - p) / 64, 63);
    const char* const stop = p + rounds * 64;
    __m128i lanes = zero;
    for (; p < stop; p += 64) {
      const __m128i four = _mm_add_epi8(_mm_add_epi8(newlines(p), newlines(p + 16)),
                                        _mm_add_epi8(newlines(p + 32), newlines(p + 48)));
      lanes = _mm_sub_epi8(lanes, four);
    }
    add_lanes(lanes);
  }
  __m128i lanes = zero;
  for (; end - p >= 16; p += 16) lanes = _mm_sub_epi8(lanes, newlines(p));
  add_lanes(lanes);
#endif
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keeps a single-character construct from matching a line break.
void append_guarded(std::string& out, std::string_view construct) {
  out += "(?:(?!\\n)";
  out += construct;
  out += ')';
}

// Length of the escape at pattern[i] ("\x41", "\x{263a}", "\pL", "\p{Greek}").
std::size_t escape_length(std::string_view pattern, std::size_t i) {
  if (i + 2 < pattern.size() && pattern[i + 2] == '{') {
    const std::size_t close = pattern.find('}', i + 3);
    return close == std::string_view::npos ? std::string_view::npos : close + 1 - i;
  }
  if (pattern[i + 1] == 'x') {
    std::size_t k = i + 2;
    while (k < pattern.size() && k < i + 4 && std::isxdigit(static_cast<unsigned char>(pattern[k])))
      ++k;
    return k - i;
  }
  return i + 2 < pattern.size() ? 3 : std::string_view::npos;  // \pL
}

}  // namespace

std::optional<std::string> whole_buffer_form(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (const char c : pattern) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;  // a literal line break or control
  }
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      if (!is_ascii_alnum(e)) {  // a quoted punctuation character or a non-ASCII byte
        out.append(pattern.substr(i, 2));
        i += 2;
        continue;
      }
      switch (e) {
        case 'd':
        case 'w':
        case 'S':
        case 'b':
        case 'B':
        case 'h':
        case 'V':
        case 'N':
        case 't':
        case 'r':
        case 'f':
        case 'e':
        case 'a':
          if (e == 'N' && i + 2 < pattern.size() && pattern[i + 2] == '{') return std::nullopt;
          out.append(pattern.substr(i, 2));
          i += 2;
          continue;
        case 's':
        case 'D':
        case 'W':
        case 'H':
        case 'v':
          append_guarded(out, pattern.substr(i, 2));
          i += 2;
          continue;
        case 'p':
        case 'P':
        case 'x': {
          const std::size_t len = escape_length(pattern, i);
          if (len == std::string_view::npos) return std::nullopt;
          append_guarded(out, pattern.substr(i, len));
          i += len;
          continue;
        }
        default:
          return std::nullopt;  // anchors, back references, \Q, \K, \R, \X, \n, octal, ...
      }
    }
    if (c == '[') {
      // A bracket class matches one character; guard the ones that could take "\n".
      std::size_t k = i + 1;
      bool guard = false;
      if (k < pattern.size() && pattern[k] == '^') {
        guard = true;
        ++k;
      }
      if (k < pattern.size() && pattern[k] == ']') ++k;
      bool closed = false;
      while (k < pattern.size()) {
        const char m = pattern[k];
        if (m == ']') {
          closed = true;
          ++k;
          break;
        }
        if (m == '[' && k + 1 < pattern.size() && pattern[k + 1] == ':') {
          const std::size_t end = pattern.find(":]", k + 2);
          if (end == std::string_view::npos) return std::nullopt;
          guard = true;
          k = end + 2;
          continue;
        }
        if (m == '\\') {
          if (k + 1 >= pattern.size()) return std::nullopt;
          const char e = pattern[k + 1];
          if (e == 'Q' || e == 'E' || e == 'n' || (e >= '0' && e <= '9') || e == 'o' || e == 'c' ||
              e == 'N') {
            return std::nullopt;
          }
          if (is_ascii_alnum(e)) guard = true;
          k += 2;
          continue;
        }
        ++k;
      }
      if (!closed) return std::nullopt;
      if (guard) {
        append_guarded(out, pattern.substr(i, k - i));
      } else {
        out.append(pattern.substr(i, k - i));
      }
      i = k;
      continue;
    }
    if (c == '(' && i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*')) {
      const std::string_view rest = pattern.substr(i);
      std::size_t len = 0;
      if (rest.starts_with("(?:")) {
        len = 3;
      } else if (rest.starts_with("(?i)") || rest.starts_with("(?i:")) {
        len = 4;
      } else if (rest.starts_with("(?P<") || rest.starts_with("(?<")) {
        const std::size_t name = rest[2] == 'P' ? 4 : 3;
        if (name >= rest.size() ||
            !(std::isalpha(static_cast<unsigned char>(rest[name])) || rest[name] == '_')) {
          return std::nullopt;  // look-behind
        }
        len = name;
      } else {
        return std::nullopt;  // look-around, options, verbs, recursion, comments, ...
      }
      out.append(rest.substr(0, len));
      i += len;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

namespace {

// Index just past the bracket class starting at pattern[i], or npos.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == '\\') {
      if (j + 1 >= p.size() || p[j + 1] == 'Q' || p[j + 1] == 'E') return std::string_view::npos;
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t end = p.find(":]", j + 2);
      j = end == std::string_view::npos ? j + 1 : end + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Index just past the group starting at pattern[i], or npos.
std::size_t skip_group(std::string_view p, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 >= p.size() || p[j + 1] == 'Q' || p[j + 1] == 'E') return std::string_view::npos;
      j += 2;
    } else if (c == '[') {
      j = skip_class(p, j);
      if (j == std::string_view::npos) return j;
    } else if (c == '(') {
      if (p.substr(j).starts_with("(?#")) return std::string_view::npos;
      ++depth;
      ++j;
    } else if (c == ')') {
      ++j;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

enum class Repeat { kNone, kMayBeZero, kAtLeastOne, kUnknown };

// The quantifier at pattern[i], if any; `i` moves past it (and a lazy or possessive mark).
Repeat read_quantifier(std::string_view p, std::size_t& i) {
  if (i >= p.size()) return Repeat::kNone;
  Repeat r = Repeat::kNone;
  if (p[i] == '*' || p[i] == '?') {
    r = Repeat::kMayBeZero;
    ++i;
  } else if (p[i] == '+') {
    r = Repeat::kAtLeastOne;
    ++i;
  } else if (p[i] == '{') {
    std::size_t j = i + 1;
    std::size_t digits = 0;
    unsigned long min = 0;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j])) && digits < 9) {
      min = min * 10 + static_cast<unsigned long>(p[j] - '0');
      ++j;
      ++digits;
    }
    if (digits == 0) return Repeat::kUnknown;
    if (j < p.size() && p[j] == ',') {
      ++j;
      while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
    }
    if (j >= p.size() || p[j] != '}') return Repeat::kUnknown;
    i = j + 1;
    r = min == 0 ? Repeat::kMayBeZero : Repeat::kAtLeastOne;
  } else {
    return Repeat::kNone;
  }
  if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
  return r;
}

bool is_ascii_punct(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && !is_ascii_alnum(c) && c != ' ';
}

}  // namespace

std::optional<std::string> required_literal(std::string_view p) {
  // A verb anywhere may end the match before the literal, as (*ACCEPT) in a group does.
  if (p.find("(*") != std::string_view::npos) return std::nullopt;
  // Extended mode would make spaces and "#" comments mean something else.
  for (std::size_t k = p.find("(?"); k != std::string_view::npos; k = p.find("(?", k + 2)) {
    for (std::size_t j = k + 2; j < p.size(); ++j) {
      const char o = p[j];
      if (o == 'x') return std::nullopt;
      if (!std::isalpha(static_cast<unsigned char>(o)) && o != '-' && o != '^') break;
    }
  }
  std::string best;
  std::string run;
  const auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    std::string_view unit;
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char e = p[i + 1];
      if (is_ascii_punct(e)) {
        unit = p.substr(i + 1, 1);
        i += 2;
      } else if (std::string_view("dDwWsShHvVRbBAzZGKXCtnrfeaN").find(e) !=
                     std::string_view::npos &&
                 !(e == 'N' && i + 2 < p.size() && p[i + 2] == '{')) {
        flush();
        i += 2;
        if (read_quantifier(p, i) == Repeat::kUnknown) return std::nullopt;
        continue;
      } else {
        return std::nullopt;  // escapes with arguments, back references, \Q, ...
      }
    } else if (c == '|' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{') {
      return std::nullopt;
    } else if (c == '(' || c == '[') {
      if (p.substr(i).starts_with("(?")) {
        // "(?i)" and the like change the rest of the pattern.
        std::size_t j = i + 2;
        while (j < p.size() &&
               (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-' || p[j] == '^')) {
          ++j;
        }
        if (j > i + 2 && j < p.size() && p[j] == ')') return std::nullopt;
      }
      const std::size_t end = c == '(' ? skip_group(p, i) : skip_class(p, i);
      if (end == std::string_view::npos) return std::nullopt;
      flush();
      i = end;
      if (read_quantifier(p, i) == Repeat::kUnknown) return std::nullopt;
      continue;
    } else if (c == '.' || c == '^' || c == '$') {
      flush();
      ++i;
      if (read_quantifier(p, i) == Repeat::kUnknown) return std::nullopt;
      continue;
    } else {
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0xF0) {
        len = 4;
      } else if (b >= 0xE0) {
        len = 3;
      } else if (b >= 0xC0) {
        len = 2;
      }
      if (i + len > p.size()) return std::nullopt;
      unit = p.substr(i, len);
      i += len;
    }
    switch (read_quantifier(p, i)) {
      case Repeat::kNone:
        run += unit;
        break;
      case Repeat::kMayBeZero:
        flush();
        break;
      case Repeat::kAtLeastOne:
        run += unit;
        flush();
        break;
      case Repeat::kUnknown:
        return std::nullopt;
    }
  }
  flush();
  if (best.empty()) return std::nullopt;
  return best;
}

namespace {

// Rough commonness of a byte in source text; the searcher looks for the least common byte of
// the literal first.
int byte_rank(unsigned char b) {
  static constexpr std::string_view kCommon = " etaoinsrhldcu_m(),.;fp=gwyb\"v{}k-:/*0>1<xj2q'z";
  const auto pos = kCommon.find(static_cast<char>(b));
  if (pos != std::string_view::npos) return 200 - static_cast<int>(pos);
  if (b >= 'A' && b <= 'Z') return 100;
  if (b >= '0' && b <= '9') return 120;
  return 60;
}

}  // namespace

// ---- LineRegex ----

std::expected<LineRegex, std::string> LineRegex::compile(std::string_view pattern) {
  std::string error;
  LineRegex out;
  out.line_code_ = compile_code(pattern, 0, &error);
  if (out.line_code_ == nullptr) return std::unexpected(std::move(error));
  if (auto unsupported = unsupported_construct(pattern, as_code(out.line_code_))) {
    return std::unexpected(std::move(*unsupported));
  }
  out.linear_ = LinearRegex::compile(pattern);
  // No line holds a "\n", so a literal with one picks out no line: a search for it would
  // find it across lines.
  if (auto literal = required_literal(pattern);
      literal && literal->size() >= 2 && literal->find('\n') == std::string::npos) {
    out.pure_literal_ = *literal == pattern;
    out.literal_ = std::move(*literal);
    for (std::size_t k = 1; k < out.literal_.size(); ++k) {
      if (byte_rank(static_cast<unsigned char>(out.literal_[k])) <
          byte_rank(static_cast<unsigned char>(out.literal_[out.rare_]))) {
        out.rare_ = k;
      }
    }
  }
  if (out.literal_.empty()) {
    if (auto form = whole_buffer_form(pattern)) {
      out.buffer_code_ = compile_code(*form, PCRE2_MULTILINE, nullptr);
    }
  }
  return out;
}

LineRegex::LineRegex(LineRegex&& other) noexcept
    : line_code_(std::exchange(other.line_code_, nullptr)),
      buffer_code_(std::exchange(other.buffer_code_, nullptr)),
      linear_(std::move(other.linear_)),
      literal_(std::move(other.literal_)),
      rare_(other.rare_),
      pure_literal_(other.pure_literal_),
      line_jitted_(other.line_jitted_),
      buffer_jitted_(other.buffer_jitted_) {}

LineRegex& LineRegex::operator=(LineRegex&& other) noexcept {
  if (this != &other) {
    reset();
    line_code_ = std::exchange(other.line_code_, nullptr);
    buffer_code_ = std::exchange(other.buffer_code_, nullptr);
    linear_ = std::move(other.linear_);
    literal_ = std::move(other.literal_);
    rare_ = other.rare_;
    pure_literal_ = other.pure_literal_;
    line_jitted_ = other.line_jitted_;
    buffer_jitted_ = other.buffer_jitted_;
  }
  return *this;
}

LineRegex::~LineRegex() { reset(); }

void LineRegex::reset() noexcept {
  pcre2_code_free(as_code(line_code_));
  pcre2_code_free(as_code(buffer_code_));
  line_code_ = nullptr;
  buffer_code_ = nullptr;
}

void* LineRegex::line_code() const { return jit_once(line_code_, line_jitted_); }

void* LineRegex::buffer_code() const { return jit_once(buffer_code_, buffer_jitted_); }

// ---- LineSearcher ----

LineSearcher::LineSearcher(const LineRegex& regex)
    : regex_(regex), retry_reserve_(kMatchRetryReserve) {}

LineSearcher::~LineSearcher() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

int LineSearcher::match(void* code, const char* subject, std::size_t size, std::size_t start) {
  return match(code, subject, size, start, match_limit(size - start));
}

int LineSearcher::match(void* code, const char* subject, std::size_t size, std::size_t start,
                        std::uint32_t limit) {
  if (match_data_ == nullptr) {
    match_data_ = pcre2_match_data_create(1, nullptr);
    auto* mc = pcre2_match_context_create(nullptr);
    pcre2_set_depth_limit(mc, kDepthLimit);
    pcre2_set_heap_limit(mc, kHeapLimitKiB);
    auto* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(mc, nullptr, stack);
    match_context_ = mc;
    jit_stack_ = stack;
  }
  pcre2_set_match_limit(static_cast<pcre2_match_context*>(match_context_), limit);
  return pcre2_match(as_code(code), reinterpret_cast<PCRE2_SPTR>(subject), size, start, 0,
                     static_cast<pcre2_match_data*>(match_data_),
                     static_cast<pcre2_match_context*>(match_context_));
}

bool LineSearcher::line_matches(const char* line, std::size_t size) {
  if (regex_.linear_) {
    const std::string_view text(line, size);
    if (is_ascii(text)) return regex_.linear_->matches(text);
    if (regex_.linear_->decides_unicode() && support::is_valid_utf8(text)) {
      return regex_.linear_->matches_unicode(text);
    }
  }
  return backtracking_line_matches(line, size);
}

std::optional<bool> LineSearcher::backtracking_matches_line(std::string_view line) {
  const int rc = backtracking_match(line.data(), line.size());
  if (rc == PCRE2_ERROR_NOMATCH || rc >= 0) return rc >= 0;
  return std::nullopt;
}

bool LineSearcher::backtracking_line_matches(const char* line, std::size_t size) {
  // No match, and any limit hit, count as no match.
  return backtracking_match(line, size) >= 0;
}

int LineSearcher::backtracking_match(const char* line, std::size_t size) {
  void* code = regex_.line_code();
  int rc = match(code, line, size, 0);
  if (rc == PCRE2_ERROR_MATCHLIMIT && match_limit(size) < kMatchRetryLimit &&
      retry_reserve_ >= kMatchRetryLimit) {
    retry_reserve_ -= kMatchRetryLimit;
    rc = match(code, line, size, 0, kMatchRetryLimit);
  }
  return rc;
}

bool LineSearcher::report(const char* data, std::size_t line_start, std::size_t line_end,
                          LineSink& sink) {
  line_number_ += count_newlines(counted_, data + line_start);
  counted_ = data + line_start;
  return sink.on_line(line_number_ + 1, std::string_view(data + line_start, line_end - line_start));
}

bool LineSearcher::scan_lines(const char* data, std::size_t size, std::size_t pos, LineSink& sink) {
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const std::size_t end =
        nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    if (line_matches(data + pos, end - pos) && !report(data, pos, end, sink)) return false;
    pos = end + 1;
  }
  return true;
}

bool LineSearcher::scan_literal(const char* data, std::size_t size, LineSink& sink) {
  const std::string& literal = regex_.literal_;
  const std::size_t n = literal.size();
  const std::size_t rare = regex_.rare_;
  const char rare_byte = literal[rare];
  std::size_t pos = 0;  // a line start
  while (size - pos >= n) {
    // Find the literal by its least common byte, then take the line around it.
    const char* scan = data + pos + rare;
    const char* scan_end = data + size - (n - 1 - rare);
    const char* found = nullptr;
    while (scan < scan_end) {
      const auto* hit = static_cast<const char*>(std::memchr(scan, rare_byte, scan_end - scan));
      if (hit == nullptr) break;
      // The first byte tells most misses apart without a call.
      if (hit[-static_cast<std::ptrdiff_t>(rare)] == literal[0] &&
          std::memcmp(hit - rare, literal.data(), n) == 0 &&
          sink.may_match_at(std::string_view(data + pos, hit - rare - (data + pos)))) {
        found = hit - rare;
        break;
      }
      scan = hit + 1;
    }
    if (found == nullptr) break;
    const auto* before =
        static_cast<const char*>(::memrchr(data + pos, '\n', found - (data + pos)));
    const char* line = before == nullptr ? data + pos : before + 1;
    const auto* nl = static_cast<const char*>(std::memchr(found, '\n', data + size - found));
    const std::size_t line_start = static_cast<std::size_t>(line - data);
    const std::size_t line_end = nl == nullptr ? size : static_cast<std::size_t>(nl - data);
    if ((regex_.pure_literal_ || line_matches(line, line_end - line_start)) &&
        !report(data, line_start, line_end, sink)) {
      return false;
    }
    pos = line_end + 1;
    if (pos > size) break;
  }
  return true;
}

bool LineSearcher::scan_buffer(const char* data, std::size_t size, LineSink& sink) {
  void* code = regex_.buffer_code();
  std::size_t pos = 0;
  while (pos < size) {
    const int rc = match(code, data, size, pos);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // A limit was hit somewhere ahead: finish this block line by line, where the limit
      // costs only the line that hits it.
      return scan_lines(data, size, pos, sink);
    }
    const std::size_t start =
        pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(match_data_))[0];
    // An empty match after the last "\n" is past the last line.
    if (start >= size && (size == 0 || data[size - 1] == '\n')) break;
    const char* line = data + start;
    while (line > data + pos && line[-1] != '\n') --line;
    const auto* nl = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
    const std::size_t line_end = nl == nullptr ? size : static_cast<std::size_t>(nl - data);
    if (!report(data, static_cast<std::size_t>(line - data), line_end, sink)) return false;
    pos = line_end + 1;
  }
  return true;
}

namespace {

// Where the first byte past ASCII is in text[from, end), or npos.
std::size_t find_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool LineSearcher::scan_runs(const char* data, std::size_t size, LineSink& sink) {
  const std::string_view block(data, size);
  std::size_t pos = 0;  // a line start
  while (pos < size) {
    // The run of ASCII lines from pos goes to the linear matcher at once; the line that ends
    // it holds a byte past ASCII and goes to line_matches.
    const std::size_t high = find_non_ascii(block, pos);
    std::size_t run_end = size;
    if (high != std::string_view::npos) {
      const std::size_t nl = block.rfind('\n', high);
      run_end = nl == std::string_view::npos || nl < pos ? pos : nl + 1;
    }
    const std::string_view run = block.substr(pos, run_end - pos);
    for (std::size_t from = 0; from < run.size();) {
      const std::size_t line = regex_.linear_->first_matching_line(run, from);
      if (line == std::string_view::npos) break;
      const std::size_t nl = run.find('\n', line);
      const std::size_t end = nl == std::string_view::npos ? run.size() : nl;
      if (!report(data, pos + line, pos + end, sink)) return false;
      from = end + 1;
    }
    if (high == std::string_view::npos) break;
    const std::size_t nl = block.find('\n', high);
    const std::size_t line_end = nl == std::string_view::npos ? size : nl;
    if (line_matches(data + run_end, line_end - run_end) &&
        !report(data, run_end, line_end, sink)) {
      return false;
    }
    pos = line_end + 1;
  }
  return true;
}

bool LineSearcher::scan_matches(const char* data, std::size_t size, LineSink& sink) {
  counted_ = data;
  if (force_lines_) return scan_lines(data, size, 0, sink);
  if (!regex_.literal_.empty()) return scan_literal(data, size, sink);
  if (regex_.linear_ && regex_.linear_->searches_runs()) return scan_runs(data, size, sink);
  if (regex_.buffer_code_ != nullptr && !regex_.linear_) return scan_buffer(data, size, sink);
  return scan_lines(data, size, 0, sink);
}

bool LineSearcher::scan(const char* data, std::size_t size, LineSink& sink) {
  if (!scan_matches(data, size, sink)) return false;
  line_number_ += count_newlines(counted_, data + size);
  if (size > 0 && data[size - 1] != '\n') ++line_number_;  // only ever the last block
  counted_ = nullptr;
  return true;
}

bool LineSearcher::scan_block(std::string_view block, LineSink& sink) {
  return scan(block.data(), block.size(), sink);
}

bool LineSearcher::scan_block(std::string_view block, LineSink& sink, std::uint64_t block_lines) {
  const std::uint64_t first = line_number_;
  if (!scan_matches(block.data(), block.size(), sink)) return false;
  line_number_ = first + block_lines;
  counted_ = nullptr;
  return true;
}

bool LineSearcher::matches_line(std::string_view line) {
  // The same tests as a search of a block holding only this line.
  if (!regex_.literal_.empty() && line.find(regex_.literal_) == std::string_view::npos) {
    return false;
  }
  return regex_.pure_literal_ || line_matches(line.data(), line.size());
}

void LineSearcher::search_bytes(std::string_view content, LineSink& sink) {
  ScanBlocks blocks(*this, sink);
  begin_file();
  BlockReader::read_bytes(content, blocks);
}

void LineSearcher::search_bytes_by_line(std::string_view content, LineSink& sink) {
  force_lines_ = true;
  search_bytes(content, sink);
  force_lines_ = false;
}

bool LineSearcher::search_file(int dir, const char* name, LineSink& sink) {
  ScanBlocks blocks(*this, sink);
  begin_file();
  return reader_.read_file(dir, name, blocks);
}

bool LineSearcher::search_open_file(int fd, std::uint64_t size, LineSink& sink) {
  ScanBlocks blocks(*this, sink);
  begin_file();
  return reader_.read_open_file(fd, size, blocks);
}

// ---- text helpers ----

std::uint64_t count_lines(std::string_view block) {
  const bool open_end = !block.empty() && block.back() != '\n';
  return count_newlines(block.data(), block.data() + block.size()) + (open_end ? 1 : 0);
}

void append_match_line(std::string& out, std::string_view rel_text, std::uint64_t line_number,
                       std::string_view line) {
  out += rel_text;
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", line_number);
  out += ':';
  if (support::is_valid_utf8(line)) {
    out += support::trim_end(line);
  } else {
    const std::string text = support::to_utf8_lossy(line);
    out += support::trim_end(text);
  }
}

}  // namespace kavro::tools
