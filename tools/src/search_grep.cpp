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

// What the backtracking engine may spend. Its own match limit restarts at every place a match
// is tried from, so it bounds one start, not a line: a pattern that scans the rest of the line
// from each start costs the square of the line however low the limit. So every item the
// engine reaches calls back (automatic callouts), and kavro charges each call one step plus
// the distance the engine moved since the last one, which counts what a possessive scan, a
// lazy step or a look-behind reads between items. Each line, or block, handed to the engine
// earns a base and a share per byte; what a line leaves unspent may go to later lines, up to
// a cap, so a line that needs more than its share (nested repeats need some square of the
// line) usually still gets it. A match that runs out of budget leaves its line undecided.
constexpr std::uint64_t kBudgetPerLine = 256;
constexpr std::uint64_t kBudgetPerByte = 32;
constexpr std::uint64_t kBudgetCarry = 64'000'000;
// The engine's own limits stay as a backstop: its step limit is per start, and high enough
// that the budget always runs out first on what the callouts see.
constexpr std::uint32_t kMatchLimit = 100'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;
// Where the code with callouts is more than PCRE2 can compile (a pattern near its size
// limit), the plain code runs with a step limit per start that grows with the line.
constexpr std::uint32_t kPlainMatchBase = 500;
constexpr std::uint32_t kPlainMatchPerByte = 16;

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

// The callout of every item: see kBudgetPerLine.
int charge(pcre2_callout_block* block, void* data) {
  auto& budget = *static_cast<SearchBudget*>(data);
  const std::size_t at = block->current_position;
  const std::uint64_t moved = at > budget.position ? at - budget.position : budget.position - at;
  budget.position = at;
  const std::uint64_t cost = 1 + moved;
  if (cost > budget.left) {
    budget.left = 0;
    return PCRE2_ERROR_CALLOUT;
  }
  budget.left -= cost;
  return 0;
}

// A code made for matching at once, JIT-compiled where JIT is there; null where PCRE2 cannot
// compile it (a form with callouts can pass its size limit where the pattern did not).
void* compile_jitted(std::string_view pattern, std::uint32_t extra) {
  pcre2_code* code = compile_code(pattern, extra, nullptr);
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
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

// Option letters that keep their meaning in the multi-line form; nothing where one would not
// (m, s and ^ change what the anchors and "." take).
std::optional<std::string> buffer_options(std::string_view letters) {
  return option_letters(letters, "iU");
}

// Whether a class escape can match a line break, so that the multi-line form must keep it
// from doing so.
bool may_take_line_break(std::string_view escape) {
  return !(escape == "\\d" || escape == "\\w" || escape == "\\h" || escape == "\\S" ||
           escape == "\\V" || escape == "\\N");
}

}  // namespace

std::optional<std::string> whole_buffer_form(const PatternSyntax& syntax) {
  if (!syntax.understood) return std::nullopt;
  std::string out;
  const auto& tokens = syntax.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    switch (t.kind) {
      case TokenKind::kChar:
        if (t.text == "\n") return std::nullopt;  // no line holds it
        append_literal(out, t.text);
        break;
      case TokenKind::kDot:
        out += '.';
        break;
      case TokenKind::kClassEscape:
        if (t.text == "\\R" || t.text == "\\X" || t.text == "\\C") return std::nullopt;
        if (may_take_line_break(t.text)) {
          out += "(?:(?!\\n)" + t.text + ")";
        } else {
          out += t.text;
        }
        break;
      case TokenKind::kClassOpen: {
        // A class matches one character; keep the ones that could take "\n" from it.
        std::string klass = t.negated ? "[^" : "[";
        bool guard = t.negated;
        std::size_t k = i + 1;
        for (; k < tokens.size() && tokens[k].kind != TokenKind::kClassClose; ++k) {
          const auto& m = tokens[k];
          switch (m.kind) {
            case TokenKind::kChar:
              guard |= static_cast<unsigned char>(m.text[0]) <= '\n';
              append_literal(klass, m.text);
              break;
            case TokenKind::kClassRange:
              // A range from below "\n" to above it takes it.
              guard |= static_cast<unsigned char>(tokens[k - 1].text[0]) <= '\n' &&
                       k + 1 < tokens.size() &&
                       static_cast<unsigned char>(tokens[k + 1].text[0]) >= '\n';
              klass += '-';
              break;
            case TokenKind::kClassEscape:
              guard |= may_take_line_break(m.text);
              klass += m.text;
              break;
            case TokenKind::kPosixClass:
              guard = true;
              klass += m.text;
              break;
            default:
              return std::nullopt;
          }
        }
        if (k >= tokens.size()) return std::nullopt;
        klass += ']';
        out += guard ? "(?:(?!\\n)" + klass + ")" : klass;
        i = k;
        break;
      }
      case TokenKind::kAnchor:
        if (t.text == "^" || t.text == "$" || t.text == "\\b" || t.text == "\\B") {
          out += t.text;
          break;
        }
        return std::nullopt;  // \A \z \Z \G see the block's edges, not the line's
      case TokenKind::kGroupOpen:
        switch (t.group) {
          case GroupKind::kCapture:
            out += t.named ? "(?<" + t.text + ">" : "(";
            break;
          case GroupKind::kNonCapture:
            out += "(?:";
            break;
          case GroupKind::kAtomic:
            out += "(?>";
            break;
          case GroupKind::kOptionScope: {
            const auto letters = buffer_options(t.text);
            if (!letters) return std::nullopt;
            out += "(?" + *letters + ":";
            break;
          }
          default:
            return std::nullopt;  // look-around could see past the line's edge
        }
        break;
      case TokenKind::kGroupClose:
        out += ')';
        break;
      case TokenKind::kAlternation:
        out += '|';
        break;
      case TokenKind::kQuantifier:
        out += quantifier_text(t);
        break;
      case TokenKind::kOptions: {
        const auto letters = buffer_options(t.text);
        if (!letters) return std::nullopt;
        if (!letters->empty()) out += "(?" + *letters + ")";
        break;
      }
      default:
        return std::nullopt;  // references, verbs, \K, callouts
    }
  }
  return out;
}

std::optional<std::string> whole_buffer_form(std::string_view pattern) {
  return whole_buffer_form(read_pattern(pattern));
}

// ---- LineRegex ----

std::expected<LineRegex, std::string> LineRegex::compile(std::string_view pattern) {
  std::string error;
  LineRegex out;
  out.line_code_ = compile_code(pattern, 0, &error);
  if (out.line_code_ == nullptr) return std::unexpected(std::move(error));
  const PatternSyntax syntax = read_pattern(pattern);
  std::string unsupported = unsupported_construct(syntax);
  if (unsupported.empty()) {
    // Where the reader gave up before the end, PCRE2 still knows of back references.
    std::uint32_t backrefs = 0;
    pcre2_pattern_info(as_code(out.line_code_), PCRE2_INFO_BACKREFMAX, &backrefs);
    if (backrefs > 0) unsupported = "back references are not supported";
  }
  if (!unsupported.empty()) return std::unexpected(std::move(unsupported));
  out.pattern_ = pattern;
  std::uint32_t min_length = 0;
  pcre2_pattern_info(as_code(out.line_code_), PCRE2_INFO_MINLENGTH, &min_length);
  out.min_length_ = min_length;
  out.linear_ = LinearRegex::compile(syntax);
  // No line holds a "\n", so a text with one picks out no line: a search for it would find
  // it across lines.
  if (auto literals = required_literals(syntax);
      literals && std::ranges::none_of(literals->needles, [](const Needle& n) {
        return n.text.find('\n') != std::string::npos;
      })) {
    out.literals_ = std::move(*literals);
  }
  if (!out.linear_ && !out.literals_) {
    if (auto form = whole_buffer_form(syntax)) out.buffer_form_ = std::move(*form);
  }
  return out;
}

LineRegex::LineRegex(LineRegex&& other) noexcept { *this = std::move(other); }

LineRegex& LineRegex::operator=(LineRegex&& other) noexcept {
  if (this != &other) {
    reset();
    line_code_ = std::exchange(other.line_code_, nullptr);
    budget_code_ = std::exchange(other.budget_code_, nullptr);
    buffer_code_ = std::exchange(other.buffer_code_, nullptr);
    linear_ = std::move(other.linear_);
    literals_ = std::move(other.literals_);
    pattern_ = std::move(other.pattern_);
    buffer_form_ = std::move(other.buffer_form_);
    min_length_ = other.min_length_;
    budget_tried_ = other.budget_tried_;
    buffer_tried_ = other.buffer_tried_;
    line_jitted_ = other.line_jitted_;
  }
  return *this;
}

LineRegex::~LineRegex() { reset(); }

void LineRegex::reset() noexcept {
  pcre2_code_free(as_code(line_code_));
  pcre2_code_free(as_code(budget_code_));
  pcre2_code_free(as_code(buffer_code_));
  line_code_ = budget_code_ = buffer_code_ = nullptr;
}

void* LineRegex::line_code() const { return jit_once(line_code_, line_jitted_); }

void* LineRegex::budget_code() const {
  if (!budget_tried_) {
    budget_tried_ = true;
    budget_code_ = compile_jitted(pattern_, PCRE2_AUTO_CALLOUT);
  }
  return budget_code_;
}

void* LineRegex::buffer_code() const {
  if (!buffer_tried_ && !buffer_form_.empty()) {
    buffer_tried_ = true;
    buffer_code_ = compile_jitted(buffer_form_, PCRE2_MULTILINE | PCRE2_AUTO_CALLOUT);
  }
  return buffer_code_;
}

// ---- LineSearcher ----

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

// A scan that meets its texts on more than this share of the bytes it has passed hands the
// rest of the block to the linear matcher, which costs the same on every byte.
constexpr std::size_t kDenseAfter = 64 * 1024;
// A pattern whose every match is at least this long is searched line by line, and lines
// shorter than that never reach an engine.
constexpr std::size_t kLongMatch = 48;

}  // namespace

LineSearcher::LineSearcher(const LineRegex& regex) : regex_(regex) {
  if (regex_.literals_) needles_.emplace(*regex_.literals_);
}

LineSearcher::~LineSearcher() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

void LineSearcher::grant(std::size_t bytes) {
  budget_.pool = std::min(budget_.pool, kBudgetCarry) + kBudgetPerLine + kBudgetPerByte * bytes;
}

int LineSearcher::match(void* code, const char* subject, std::size_t size, std::size_t start,
                        bool budgeted) {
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
  auto* mc = static_cast<pcre2_match_context*>(match_context_);
  if (budgeted) {
    pcre2_set_callout(mc, charge, &budget_);
    pcre2_set_match_limit(mc, kMatchLimit);
    budget_.left = budget_.pool;
    budget_.position = start;
  } else {
    pcre2_set_callout(mc, nullptr, nullptr);
    const std::uint64_t limit =
        kPlainMatchBase + std::uint64_t{kPlainMatchPerByte} * (size - start);
    pcre2_set_match_limit(mc,
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
  }
  const int rc = pcre2_match(as_code(code), reinterpret_cast<PCRE2_SPTR>(subject), size, start, 0,
                             static_cast<pcre2_match_data*>(match_data_), mc);
  if (budgeted) {
    budget_.spent += budget_.pool - budget_.left;
    budget_.pool = budget_.left;
  }
  return rc;
}

LineDecision LineSearcher::backtracking_decide(const char* line, std::size_t size) {
  grant(size);
  void* code = regex_.budget_code();
  const bool budgeted = code != nullptr;
  if (!budgeted) code = regex_.line_code();
  const int rc = match(code, line, size, 0, budgeted);
  if (rc >= 0) return LineDecision::kYes;
  if (rc == PCRE2_ERROR_NOMATCH) return LineDecision::kNo;
  return LineDecision::kUndecided;  // out of budget, or one of the engine's own limits
}

LineDecision LineSearcher::decide(const char* line, std::size_t size) {
  if (size < regex_.min_length_) return LineDecision::kNo;  // every character takes a byte
  if (regex_.linear_) {
    const std::string_view text(line, size);
    if (is_ascii(text)) {
      return regex_.linear_->matches(text) ? LineDecision::kYes : LineDecision::kNo;
    }
    if (regex_.linear_->decides_unicode() && support::is_valid_utf8(text)) {
      return regex_.linear_->matches_unicode(text) ? LineDecision::kYes : LineDecision::kNo;
    }
  }
  return backtracking_decide(line, size);
}

std::optional<bool> LineSearcher::backtracking_matches_line(std::string_view line) {
  const LineDecision d = backtracking_decide(line.data(), line.size());
  if (d == LineDecision::kUndecided) return std::nullopt;
  return d == LineDecision::kYes;
}

bool LineSearcher::report(const char* data, std::size_t line_start, std::size_t line_end,
                          LineDecision decision, LineSink& sink) {
  if (decision == LineDecision::kNo) return true;
  line_number_ += count_newlines(counted_, data + line_start);
  counted_ = data + line_start;
  if (decision == LineDecision::kUndecided) return sink.on_undecided(line_number_ + 1);
  return sink.on_line(line_number_ + 1, std::string_view(data + line_start, line_end - line_start));
}

bool LineSearcher::scan_lines(const char* data, std::size_t size, std::size_t pos, LineSink& sink) {
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const std::size_t end =
        nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    if (!report(data, pos, end, decide(data + pos, end - pos), sink)) return false;
    pos = end + 1;
  }
  return true;
}

bool LineSearcher::scan_literal(const char* data, std::size_t size, LineSink& sink) {
  NeedleScan& needles = *needles_;
  needles.begin_block(std::string_view(data, size));
  const bool whole = regex_.literals_->whole_pattern;
  // Only a scan that can hand its block on may stop for density.
  const bool can_hand_on = regex_.linear_ && regex_.linear_->searches_runs();
  std::size_t pos = 0;   // a line start
  std::size_t from = 0;  // where the next occurrence may start
  std::size_t candidate_bytes = 0;
  for (;;) {
    const std::size_t at = needles.find(from);
    if (at == std::string_view::npos) break;
    if (!sink.may_match_at(std::string_view(data + pos, at - pos))) {
      from = at + 1;
      continue;
    }
    const auto* before = static_cast<const char*>(::memrchr(data + pos, '\n', at - pos));
    const std::size_t line_start =
        before == nullptr ? pos : static_cast<std::size_t>(before - data) + 1;
    const auto* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t line_end = nl == nullptr ? size : static_cast<std::size_t>(nl - data);
    const std::string_view line(data + line_start, line_end - line_start);
    const LineDecision decision =
        whole ? LineDecision::kYes
        : std::ranges::all_of(regex_.literals_->also,
                              [&](const Needle& n) { return line_holds(n, line); })
            ? decide(line.data(), line.size())
            : LineDecision::kNo;
    if (!report(data, line_start, line_end, decision, sink)) return false;
    candidate_bytes += line_end + 1 - line_start;
    pos = from = line_end + 1;
    if (can_hand_on && pos > kDenseAfter && candidate_bytes * 2 > pos && pos < size) {
      return scan_runs(data, size, pos, sink);
    }
  }
  return true;
}

bool LineSearcher::scan_buffer(const char* data, std::size_t size, LineSink& sink) {
  void* code = regex_.buffer_code();
  if (code == nullptr) return scan_lines(data, size, 0, sink);
  grant(size);
  std::size_t pos = 0;
  while (pos < size) {
    const int rc = match(code, data, size, pos, true);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // The budget ran out somewhere ahead: finish this block line by line, where it costs
      // only the line that needs it, and that line alone is left undecided.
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
    if (!report(data, static_cast<std::size_t>(line - data), line_end, LineDecision::kYes, sink)) {
      return false;
    }
    pos = line_end + 1;
  }
  return true;
}

bool LineSearcher::scan_run(const char* data, std::size_t pos, std::size_t end, bool unicode,
                            LineSink& sink) {
  const std::string_view run(data + pos, end - pos);
  for (std::size_t from = 0; from < run.size();) {
    const std::size_t line = regex_.linear_->first_matching_line(run, from, unicode);
    if (line == std::string_view::npos) break;
    const std::size_t nl = run.find('\n', line);
    const std::size_t line_end = nl == std::string_view::npos ? run.size() : nl;
    if (!report(data, pos + line, pos + line_end, LineDecision::kYes, sink)) return false;
    from = line_end + 1;
  }
  return true;
}

bool LineSearcher::scan_runs(const char* data, std::size_t size, std::size_t pos, LineSink& sink) {
  const LinearRegex& linear = *regex_.linear_;
  const std::string_view block(data, size);
  // The block's text is checked once: most blocks are all ASCII, or all valid UTF-8, and
  // then go to the linear matcher whole.
  std::size_t high = find_non_ascii(block, pos);
  if (high == std::string_view::npos && linear.searches_runs()) {
    return scan_run(data, pos, size, false, sink);
  }
  if (linear.searches_runs(true) && support::is_valid_utf8(block.substr(pos))) {
    return scan_run(data, pos, size, true, sink);
  }
  if (!linear.searches_runs()) return scan_lines(data, size, pos, sink);
  while (pos < size) {
    // The run of ASCII lines from pos goes to the linear matcher at once; the line that ends
    // it holds a byte past ASCII and is decided on its own.
    std::size_t run_end = size;
    if (high != std::string_view::npos) {
      const std::size_t nl = block.rfind('\n', high);
      run_end = nl == std::string_view::npos || nl < pos ? pos : nl + 1;
    }
    if (!scan_run(data, pos, run_end, false, sink)) return false;
    if (high == std::string_view::npos) break;
    const std::size_t nl = block.find('\n', high);
    const std::size_t line_end = nl == std::string_view::npos ? size : nl;
    if (!report(data, run_end, line_end, decide(data + run_end, line_end - run_end), sink)) {
      return false;
    }
    pos = line_end + 1;
    if (pos < size) high = find_non_ascii(block, pos);
  }
  return true;
}

bool LineSearcher::scan_matches(const char* data, std::size_t size, LineSink& sink) {
  counted_ = data;
  if (force_lines_) return scan_lines(data, size, 0, sink);
  if (needles_) return scan_literal(data, size, sink);
  if (regex_.min_length_ >= kLongMatch) return scan_lines(data, size, 0, sink);
  if (regex_.linear_) return scan_runs(data, size, 0, sink);
  if (!regex_.buffer_form_.empty()) return scan_buffer(data, size, sink);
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

LineDecision LineSearcher::decide_line(std::string_view line) {
  // The same tests as a search of a block holding only this line.
  if (needles_) {
    needles_->begin_block(line);
    if (needles_->find(0) == std::string_view::npos) return LineDecision::kNo;
    if (regex_.literals_->whole_pattern) return LineDecision::kYes;
    for (const auto& n : regex_.literals_->also) {
      if (!line_holds(n, line)) return LineDecision::kNo;
    }
  }
  return decide(line.data(), line.size());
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

void UndecidedLines::add(std::uint64_t file, std::string_view rel_text, std::uint64_t line_number) {
  if (may_repeat_ && !seen_.emplace(file, line_number).second) return;
  ++count_;
  const auto later = [&](const Place& p) {
    return std::pair(p.file, p.line) > std::pair(file, line_number);
  };
  const auto at = std::ranges::find_if(first_, later);
  if (at == first_.end() && first_.size() >= kNamed) return;
  first_.insert(at, Place{file, line_number, fmt::format("{}:{}", rel_text, line_number)});
  if (first_.size() > kNamed) first_.pop_back();
}

std::string UndecidedLines::notice() const {
  std::string out = fmt::format("{} {} left undecided: ", count_, count_ == 1 ? "line" : "lines");
  for (std::size_t k = 0; k < first_.size(); ++k) {
    if (k > 0) out += ", ";
    out += first_[k].text;
  }
  if (count_ > first_.size()) out += fmt::format(" and {} more", count_ - first_.size());
  return out;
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
