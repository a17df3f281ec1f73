// Required literals: read off the pattern's tokens, found with byte scans.
#include "search_literal.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavro::tools {

ByteSet ByteSet::all() {
  ByteSet s;
  s.bits_.fill(~std::uint64_t{0});
  return s;
}

void ByteSet::add_range(unsigned char from, unsigned char to) {
  for (unsigned b = from; b <= to; ++b) add(static_cast<unsigned char>(b));
}

void ByteSet::add(const ByteSet& other) {
  for (std::size_t k = 0; k < bits_.size(); ++k) bits_[k] |= other.bits_[k];
}

bool ByteSet::is_all() const {
  return std::ranges::all_of(bits_, [](std::uint64_t w) { return w == ~std::uint64_t{0}; });
}

namespace {

constexpr std::size_t kMaxNeedles = 8;
// A needle's rarest byte is scanned for alone until it has stood without the second byte more
// than this many times, and more often than once in this many bytes.
constexpr std::size_t kMissesBeforePairs = 16;
constexpr std::size_t kBytesPerMiss = 64;

bool is_lower(unsigned char b) { return b >= 'a' && b <= 'z'; }
bool is_upper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
bool is_letter(unsigned char b) { return is_lower(b) || is_upper(b); }
unsigned char other_case(unsigned char b) {
  if (is_lower(b)) return static_cast<unsigned char>(b - 32);
  if (is_upper(b)) return static_cast<unsigned char>(b + 32);
  return b;
}
// Under PCRE2's case-insensitive matching these also match a character past ASCII (the Kelvin
// sign, the long s); no other ASCII character does.
bool folds_past_ascii(unsigned char b) { return b == 'k' || b == 'K' || b == 's' || b == 'S'; }

ByteSet high_bytes() {
  ByteSet s;
  s.add_range(0x80, 0xFF);
  return s;
}

// Bytes that may stand first (or last) in a character that `t`, one literal character,
// matches.
ByteSet char_bytes(const PatternToken& t, bool first) {
  ByteSet s;
  const auto b = static_cast<unsigned char>(first ? t.text.front() : t.text.back());
  s.add(b);
  if (t.caseless && is_letter(b)) {
    s.add(other_case(b));
    if (folds_past_ascii(b)) s.add(high_bytes());
  } else if (t.caseless && b >= 0x80) {
    s.add(high_bytes());  // its other cases may be longer or shorter
  }
  return s;
}

// The ASCII members of a class escape, and every byte past ASCII where it may match there.
std::optional<ByteSet> escape_bytes(std::string_view e) {
  ByteSet s = high_bytes();
  switch (e.size() == 2 ? e[1] : '\0') {
    case 'd':
      s.add_range('0', '9');
      return s;
    case 'w':
      s.add_range('0', '9');
      s.add_range('a', 'z');
      s.add_range('A', 'Z');
      s.add('_');
      return s;
    case 's':
      for (const char c : std::string_view("\t\x0b\f\r ")) s.add(static_cast<unsigned char>(c));
      return s;
    case 'h':
      s.add('\t');
      s.add(' ');
      return s;
    default:
      return std::nullopt;  // negations, properties, \N, \R, \X, \C: anything
  }
}

std::optional<ByteSet> posix_bytes(std::string_view name) {
  if (name == "[:digit:]") return escape_bytes("\\d");
  if (name == "[:word:]" || name == "[:alnum:]") return escape_bytes("\\w");
  if (name == "[:space:]") return escape_bytes("\\s");
  ByteSet s = high_bytes();
  if (name == "[:alpha:]" || name == "[:upper:]" || name == "[:lower:]") {
    s.add_range('a', 'z');
    s.add_range('A', 'Z');
    return s;
  }
  if (name == "[:xdigit:]") {
    s.add_range('0', '9');
    s.add_range('a', 'f');
    s.add_range('A', 'F');
    return s;
  }
  return std::nullopt;
}

// Every character that case-insensitive matching may take for `ch` (one character past ASCII,
// as UTF-8), itself included: a superset of what either engine pairs with it, gathered as the
// characters whose upper case, taken to lower case, is the same as its own (so the sharp s
// meets its capital, final sigma meets sigma, and theta its symbol form).
std::vector<std::string> case_variants(std::string_view ch) {
  static const auto* const kByKey = [] {
    auto* map = new std::unordered_multimap<std::int32_t, std::int32_t>();
    // No cased character lies past U+1FFFF.
    for (std::int32_t cp = 0x80; cp < 0x20000; ++cp) {
      if (utf8proc_toupper(cp) != cp || utf8proc_tolower(cp) != cp || utf8proc_totitle(cp) != cp) {
        map->emplace(utf8proc_tolower(utf8proc_toupper(cp)), cp);
      }
    }
    return map;
  }();
  const std::int32_t cp = code_point(ch);
  std::vector<std::int32_t> cps = {cp, utf8proc_toupper(cp), utf8proc_tolower(cp),
                                   utf8proc_totitle(cp)};
  for (const std::int32_t key : {utf8proc_tolower(utf8proc_toupper(cp)), utf8proc_tolower(cp)}) {
    const auto [from, to] = kByKey->equal_range(key);
    for (auto it = from; it != to; ++it) cps.push_back(it->second);
    cps.push_back(key);
  }
  std::ranges::sort(cps);
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
  std::vector<std::string> out;
  for (const std::int32_t c : cps) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(c, buf);
    out.emplace_back(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

class LiteralReader {
 public:
  explicit LiteralReader(const std::vector<PatternToken>& tokens) : t_(tokens) {}

  std::optional<std::vector<Needle>> read() {
    auto fact = alternation();
    if (give_up_ || i_ != t_.size()) return std::nullopt;
    return fact;
  }

  // Every text the pattern's top level requires on its own, where it has one branch.
  std::vector<Needle> top_level_runs() const {
    return top_branches_ == 1 ? top_runs_ : std::vector<Needle>{};
  }

 private:
  using Fact = std::optional<std::vector<Needle>>;

  // How much a set of needles narrows the search: the shortest needle counts, and each
  // further needle costs a scan of its own.
  static std::size_t score(const std::vector<Needle>& needles) {
    std::size_t shortest = SIZE_MAX;
    for (const auto& n : needles) {
      std::size_t s = n.text.size() * 4;
      if (!n.before.is_all()) s += 2;
      if (!n.after.is_all()) s += 2;
      shortest = std::min(shortest, s);
    }
    return shortest > needles.size() ? shortest - needles.size() : 1;
  }

  static void keep_better(Fact& best, Fact candidate) {
    if (!candidate || candidate->empty()) return;
    if (!best || score(*candidate) > score(*best)) best = std::move(candidate);
  }

  // Branches until a ")" or the end; every branch must hold one of the needles.
  Fact alternation() {
    std::vector<Needle> all;
    bool every_branch = true;
    std::size_t branches = 0;
    while (true) {
      ++branches;
      Fact branch = sequence();
      if (give_up_) return std::nullopt;
      if (!branch) {
        every_branch = false;
      } else {
        for (auto& n : *branch) {
          if (std::ranges::find(all, n) == all.end()) all.push_back(std::move(n));
        }
      }
      if (i_ < t_.size() && t_[i_].kind == TokenKind::kAlternation) {
        ++i_;
        continue;
      }
      break;
    }
    if (depth_ == 0) top_branches_ = branches;
    if (!every_branch || all.empty() || all.size() > kMaxNeedles) return std::nullopt;
    return all;
  }

  // The quantifier after the item that ends before i_, if any: its minimum (1 without one).
  std::uint32_t read_min(bool& exact) {
    exact = true;
    if (i_ < t_.size() && t_[i_].kind == TokenKind::kQuantifier) {
      const auto& q = t_[i_++];
      exact = q.min == q.max;
      return q.min;
    }
    return 1;
  }

  // Skips a group whose contents need not be read; i_ is just past its "(".
  void skip_group() {
    int depth = 1;
    while (i_ < t_.size() && depth > 0) {
      if (t_[i_].kind == TokenKind::kGroupOpen) ++depth;
      if (t_[i_].kind == TokenKind::kGroupClose) --depth;
      ++i_;
    }
    if (depth > 0) give_up_ = true;
  }

  // The bytes a class at i_ (its "[") may match first or last, i_ ending past its "]".
  std::optional<ByteSet> read_class() {
    const bool negated = t_[i_].negated;
    ++i_;
    ByteSet s;
    bool known = !negated;
    while (i_ < t_.size() && t_[i_].kind != TokenKind::kClassClose) {
      const auto& m = t_[i_];
      if (m.kind == TokenKind::kChar) {
        // A range's ends are its bytes' bounds; ranges past ASCII take every high byte.
        if (i_ + 2 < t_.size() && t_[i_ + 1].kind == TokenKind::kClassRange &&
            t_[i_ + 2].kind == TokenKind::kChar) {
          const auto lo = static_cast<unsigned char>(m.text.front());
          const auto hi_text = t_[i_ + 2].text;
          const auto hi = static_cast<unsigned char>(hi_text.front());
          if (hi_text.size() > 1 || hi >= 0x80 || m.text.size() > 1) {
            s.add(high_bytes());
            if (lo < 0x80) s.add_range(lo, 0x7F);
          } else if (lo <= hi) {
            s.add_range(lo, hi);
          }
          if (m.caseless) s.add(high_bytes()), s.add_range('A', 'Z'), s.add_range('a', 'z');
          i_ += 3;
          continue;
        }
        s.add(char_bytes(m, true));
        s.add(char_bytes(m, false));
      } else if (m.kind == TokenKind::kClassEscape) {
        const auto e = escape_bytes(m.text);
        if (!e) known = false;
        if (e) s.add(*e);
      } else if (m.kind == TokenKind::kPosixClass) {
        const auto p = posix_bytes(m.text);
        if (!p || m.caseless) known = false;
        if (p) s.add(*p);
      } else {
        known = false;
      }
      ++i_;
    }
    if (i_ >= t_.size()) {
      give_up_ = true;
      return std::nullopt;
    }
    ++i_;  // "]"
    if (!known) return std::nullopt;
    return s;
  }

  Fact sequence() {
    Fact best;
    std::string run;
    bool run_caseless = false;
    std::optional<ByteSet> run_before;  // what stands before the run, where known
    // What the previous item, one character matched at least once, may end with.
    std::optional<ByteSet> previous;
    // Characters past ASCII in a case-insensitive run: where they are, and their forms.
    struct Variant {
      std::size_t at;
      std::size_t size;
      std::vector<std::string> forms;
    };
    std::vector<Variant> variants;
    const auto flush = [&](std::optional<ByteSet> after) {
      if (!variants.empty()) {
        // The longest stretch of the run that holds at most one such character; its forms
        // make one needle each.
        std::size_t best_from = 0, best_to = 0;
        const Variant* best_variant = nullptr;
        for (std::size_t j = 0; j <= variants.size(); ++j) {
          const std::size_t lo = j == 0 ? 0 : variants[j - 1].at + variants[j - 1].size;
          const std::size_t hi = j == variants.size() ? run.size() : variants[j].at;
          if (hi - lo > best_to - best_from) best_from = lo, best_to = hi, best_variant = nullptr;
          if (j < variants.size()) {
            const std::size_t wide_hi = j + 1 < variants.size() ? variants[j + 1].at : run.size();
            if (wide_hi - lo > best_to - best_from) {
              best_from = lo, best_to = wide_hi, best_variant = &variants[j];
            }
          }
        }
        std::vector<Needle> needles;
        if (best_variant == nullptr) {
          needles.push_back(Needle{run.substr(best_from, best_to - best_from), true});
        } else if (best_variant->forms.size() <= kMaxNeedles) {
          for (const auto& form : best_variant->forms) {
            std::string text = run.substr(best_from, best_variant->at - best_from) + form +
                               run.substr(best_variant->at + best_variant->size,
                                          best_to - best_variant->at - best_variant->size);
            needles.push_back(Needle{std::move(text), true});
          }
        }
        if (!needles.empty() && !needles[0].text.empty()) {
          if (needles.size() == 1 && depth_ == 0) top_runs_.push_back(needles[0]);
          keep_better(best, std::move(needles));
        }
        variants.clear();
        run.clear();
      }
      if (!run.empty()) {
        Needle n;
        n.text = std::move(run);
        n.caseless = run_caseless;
        // Neighbours help only beside a text compared exactly.
        if (!run_caseless) {
          if (run_before) n.before = *run_before;
          if (after) n.after = *after;
        }
        if (depth_ == 0) top_runs_.push_back(n);
        keep_better(best, std::vector<Needle>{std::move(n)});
      }
      run.clear();
      run_before.reset();
    };
    // An item of one character, whose bytes are known or not: it stands right after the run,
    // and its last repeat right before what follows.
    const auto single = [&](const std::optional<ByteSet>& bytes) {
      bool exact = true;
      if (read_min(exact) == 0) {
        flush(std::nullopt);
        previous.reset();
        return;
      }
      flush(bytes);
      previous = bytes;
    };
    while (i_ < t_.size() && !give_up_) {
      const auto& t = t_[i_];
      switch (t.kind) {
        case TokenKind::kAlternation:
        case TokenKind::kGroupClose:
          flush(std::nullopt);
          return best;
        case TokenKind::kChar: {
          ++i_;
          bool exact = true;
          const bool quantified = i_ < t_.size() && t_[i_].kind == TokenKind::kQuantifier;
          const std::uint32_t min = read_min(exact);
          if (min == 0) {
            flush(std::nullopt);
            previous.reset();
            break;
          }
          if (!run.empty() && t.caseless != run_caseless) flush(std::nullopt);
          if (run.empty()) {
            run_before = previous;
            run_caseless = t.caseless;
          }
          // Under case-insensitive matching a character that folds past ASCII has forms of
          // other bytes: it ends the run. One past ASCII stays, with its forms.
          const auto b0 = static_cast<unsigned char>(t.text.front());
          if (t.caseless && (folds_past_ascii(b0) || (b0 >= 0x80 && quantified))) {
            flush(std::nullopt);
            previous.reset();
            break;
          }
          if (t.caseless && b0 >= 0x80) {
            variants.push_back(Variant{run.size(), t.text.size(), case_variants(t.text)});
            run += t.text;
            previous = char_bytes(t, false);
            break;
          }
          if (quantified && exact) {
            for (std::uint32_t k = 0; k < std::min<std::uint32_t>(min, 64); ++k) run += t.text;
            if (min > 64) flush(std::nullopt);
          } else {
            run += t.text;
            // a+: the first "a" is required, and the run cannot go on past the repeat
            if (quantified) flush(std::nullopt);
          }
          previous = char_bytes(t, false);
          break;
        }
        case TokenKind::kDot: {
          ++i_;
          single(std::nullopt);
          break;
        }
        case TokenKind::kClassEscape: {
          ++i_;
          single(escape_bytes(t.text));
          break;
        }
        case TokenKind::kClassOpen: {
          const auto bytes = read_class();
          if (give_up_) return std::nullopt;
          single(bytes);
          break;
        }
        case TokenKind::kGroupOpen: {
          flush(std::nullopt);
          previous.reset();
          ++i_;
          const bool consumes = t.group == GroupKind::kCapture ||
                                t.group == GroupKind::kNonCapture ||
                                t.group == GroupKind::kOptionScope || t.group == GroupKind::kAtomic;
          if (!consumes) {
            skip_group();
            bool exact = true;
            (void)read_min(exact);
            break;
          }
          ++depth_;
          Fact inner = alternation();
          --depth_;
          if (give_up_) return std::nullopt;
          if (i_ >= t_.size() || t_[i_].kind != TokenKind::kGroupClose) {
            give_up_ = true;
            return std::nullopt;
          }
          ++i_;
          bool exact = true;
          if (read_min(exact) > 0) keep_better(best, std::move(inner));
          break;
        }
        case TokenKind::kVerb:
        case TokenKind::kOther:
          // A verb may end the match before the text ((*ACCEPT) in a group does).
          give_up_ = true;
          return std::nullopt;
        case TokenKind::kQuantifier:
          // A quantifier after something zero-width; what it repeats was never a run.
          ++i_;
          flush(std::nullopt);
          previous.reset();
          break;
        default:
          // Anchors, option settings, \K, callouts, references: no character of their own.
          ++i_;
          flush(std::nullopt);
          previous.reset();
          break;
      }
    }
    flush(std::nullopt);
    return best;
  }

  const std::vector<PatternToken>& t_;
  std::size_t i_ = 0;
  bool give_up_ = false;
  int depth_ = 0;
  std::size_t top_branches_ = 0;
  std::vector<Needle> top_runs_;
};

// Rough commonness of a byte in source text; the scan looks for the least common byte of a
// needle.
int byte_rank(unsigned char b) {
  static constexpr std::string_view kCommon = " etaoinsrhldcu_m(),.;fp=gwyb\"v{}k-:/*0>1<xj2q'z";
  const auto pos = kCommon.find(static_cast<char>(b));
  if (pos != std::string_view::npos) return 200 - static_cast<int>(pos);
  if (b >= 'A' && b <= 'Z') return 100;
  if (b >= '0' && b <= '9') return 120;
  // In text past ASCII a few lead bytes start most characters; the bytes after them vary.
  if (b >= 0xC2 && b <= 0xF4) return 150;
  return 60;
}

// The first of two byte values in [p, end), or nullptr.
const char* find_either(const char* p, const char* end, unsigned char a, unsigned char b) {
  if (a == b) return static_cast<const char*>(std::memchr(p, a, static_cast<std::size_t>(end - p)));
#if defined(__x86_64__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == a || c == b) return p;
  }
  return nullptr;
}

// The pair scan a byte at a time, for what is left after the wide steps.
const char* find_pair_bytewise(const char* p, const char* end, unsigned char a1, unsigned char a2,
                               std::size_t gap, unsigned char b1, unsigned char b2) {
  for (; p < end; ++p) {
    const auto x = static_cast<unsigned char>(p[0]);
    const auto y = static_cast<unsigned char>(p[gap]);
    if ((x == a1 || x == a2) && (y == b1 || y == b2)) return p;
  }
  return nullptr;
}

#if defined(__x86_64__)
// The same scan 32 bytes at a time, on processors that have AVX2 (most do; the program is
// built for the x86-64 baseline, so it asks at run time).
__attribute__((target("avx2"))) const char* find_pair_avx2(const char* p, const char* end,
                                                           unsigned char a1, unsigned char a2,
                                                           std::size_t gap, unsigned char b1,
                                                           unsigned char b2) {
  const __m256i va1 = _mm256_set1_epi8(static_cast<char>(a1));
  const __m256i va2 = _mm256_set1_epi8(static_cast<char>(a2));
  const __m256i vb1 = _mm256_set1_epi8(static_cast<char>(b1));
  const __m256i vb2 = _mm256_set1_epi8(static_cast<char>(b2));
  for (; end - p >= 32; p += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + gap));
    const __m256i first = _mm256_or_si256(_mm256_cmpeq_epi8(x, va1), _mm256_cmpeq_epi8(x, va2));
    const __m256i second = _mm256_or_si256(_mm256_cmpeq_epi8(y, vb1), _mm256_cmpeq_epi8(y, vb2));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(first, second)));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  return find_pair_bytewise(p, end, a1, a2, gap, b1, b2);
}
#endif

// The first place q in [p, end) where q[0] is one of a1, a2 and q[gap] one of b1, b2; the
// caller keeps q + gap inside the text. Two bytes at a fixed distance turn away far more
// places than one byte does, at the same cost per byte.
const char* find_pair(const char* p, const char* end, unsigned char a1, unsigned char a2,
                      std::size_t gap, unsigned char b1, unsigned char b2) {
#if defined(__x86_64__)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) return find_pair_avx2(p, end, a1, a2, gap, b1, b2);
  const __m128i va1 = _mm_set1_epi8(static_cast<char>(a1));
  const __m128i va2 = _mm_set1_epi8(static_cast<char>(a2));
  const __m128i vb1 = _mm_set1_epi8(static_cast<char>(b1));
  const __m128i vb2 = _mm_set1_epi8(static_cast<char>(b2));
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + gap));
    const __m128i first = _mm_or_si128(_mm_cmpeq_epi8(x, va1), _mm_cmpeq_epi8(x, va2));
    const __m128i second = _mm_or_si128(_mm_cmpeq_epi8(y, vb1), _mm_cmpeq_epi8(y, vb2));
    const int mask = _mm_movemask_epi8(_mm_and_si128(first, second));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  return find_pair_bytewise(p, end, a1, a2, gap, b1, b2);
}

}  // namespace

bool equal_ascii_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto x = static_cast<unsigned char>(a[k]);
    auto y = static_cast<unsigned char>(b[k]);
    if (x != y && !(is_letter(x) && other_case(x) == y)) return false;
  }
  return true;
}

std::optional<RequiredLiterals> required_literals(const PatternSyntax& syntax) {
  if (!syntax.understood) return std::nullopt;
  LiteralReader reader(syntax.tokens);
  auto needles = reader.read();
  if (!needles) return std::nullopt;
  RequiredLiterals out;
  out.needles = std::move(*needles);
  if (out.needles.size() == 1) {
    // The other texts the line must hold, the longest first; a few are enough.
    for (auto& n : reader.top_level_runs()) {
      if (!(n == out.needles[0])) out.also.push_back(std::move(n));
    }
    std::ranges::stable_sort(
        out.also, [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); });
    if (out.also.size() > 2) out.also.resize(2);
  }
  // The whole pattern is one needle's text when every token is a plain character of it.
  if (out.needles.size() == 1 && !out.needles[0].caseless && out.needles[0].before.is_all() &&
      out.needles[0].after.is_all()) {
    std::string all;
    bool plain = true;
    for (const auto& t : syntax.tokens) {
      if (t.kind != TokenKind::kChar) {
        plain = false;
        break;
      }
      all += t.text;
    }
    out.whole_pattern = plain && all == out.needles[0].text;
  }
  return out;
}

NeedleScan::NeedleScan(const RequiredLiterals& literals) {
  for (const auto& n : literals.needles) {
    Prepared p;
    p.needle = n;
    for (std::size_t k = 1; k < n.text.size(); ++k) {
      if (byte_rank(static_cast<unsigned char>(n.text[k])) <
          byte_rank(static_cast<unsigned char>(n.text[p.rare]))) {
        p.rare = k;
      }
    }
    p.rare_lower = static_cast<unsigned char>(n.text[p.rare]);
    p.rare_upper = n.caseless ? other_case(p.rare_lower) : p.rare_lower;
    // A second byte, the least common of the rest, at its distance from the first.
    for (std::size_t k = 0; k < n.text.size(); ++k) {
      if (k == p.rare) continue;
      if (p.second == p.rare || byte_rank(static_cast<unsigned char>(n.text[k])) <
                                    byte_rank(static_cast<unsigned char>(n.text[p.second]))) {
        p.second = k;
      }
    }
    p.second_lower = static_cast<unsigned char>(n.text[p.second]);
    p.second_upper = n.caseless ? other_case(p.second_lower) : p.second_lower;
    needles_.push_back(std::move(p));
  }
  share_pair();
}

bool occurs_at(const Needle& needle, std::string_view text, std::size_t at) {
  const std::string_view want = needle.text;
  const char* here = text.data() + at;
  if (needle.caseless) {
    if (!equal_ascii_caseless(std::string_view(here, want.size()), want)) return false;
  } else {
    // The ends tell most misses apart without a call.
    if (here[0] != want[0] || here[want.size() - 1] != want.back()) return false;
    if (want.size() > 2 && std::memcmp(here + 1, want.data() + 1, want.size() - 2) != 0) {
      return false;
    }
  }
  const std::size_t end = at + want.size();
  return (needle.before.is_all() ||
          (at > 0 && needle.before.has(static_cast<unsigned char>(here[-1])))) &&
         (needle.after.is_all() ||
          (end < text.size() && needle.after.has(static_cast<unsigned char>(text[end]))));
}

bool line_holds(const Needle& needle, std::string_view line) {
  const std::string_view text = needle.text;
  if (line.size() < text.size()) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  const unsigned char first_other = needle.caseless ? other_case(first) : first;
  const char* p = line.data();
  const char* const last = line.data() + (line.size() - text.size()) + 1;
  while (p < last) {
    p = find_either(p, last, first, first_other);
    if (p == nullptr) return false;
    if (occurs_at(needle, line, static_cast<std::size_t>(p - line.data()))) return true;
    ++p;
  }
  return false;
}

void NeedleScan::share_pair() {
  // Needles of one length that agree on two places (the forms of one word in other cases)
  // are looked for with one scan of those two places.
  if (needles_.size() < 2) return;
  const std::size_t n = needles_[0].needle.text.size();
  const auto folded = [](const Prepared& p, std::size_t k) {
    const auto b = static_cast<unsigned char>(p.needle.text[k]);
    return p.needle.caseless && is_upper(b) ? other_case(b) : b;
  };
  std::vector<std::size_t> agree;
  for (std::size_t k = 0; k < n; ++k) {
    bool same = true;
    for (const auto& p : needles_) {
      same = same && p.needle.text.size() == n &&
             p.needle.caseless == needles_[0].needle.caseless &&
             folded(p, k) == folded(needles_[0], k);
    }
    if (same) agree.push_back(k);
  }
  if (agree.size() < 2) return;
  std::ranges::stable_sort(agree, [&](std::size_t a, std::size_t b) {
    return byte_rank(folded(needles_[0], a)) < byte_rank(folded(needles_[0], b));
  });
  Prepared& first = needles_[0];
  shared_.emplace(first);
  shared_->rare = agree[0];
  shared_->second = agree[1];
  const bool caseless = first.needle.caseless;
  shared_->rare_lower = folded(first, agree[0]);
  shared_->rare_upper = caseless ? other_case(shared_->rare_lower) : shared_->rare_lower;
  shared_->second_lower = folded(first, agree[1]);
  shared_->second_upper = caseless ? other_case(shared_->second_lower) : shared_->second_lower;
}

void NeedleScan::begin_block(std::string_view block) {
  block_ = block;
  if (shared_) shared_->misses = 0, shared_->pair_scan = false;
  for (auto& p : needles_) {
    p.misses = 0;
    p.pair_scan = false;
    p.next = std::string_view::npos;
    p.searched_to = SIZE_MAX;
  }
}

std::size_t NeedleScan::find_one(Prepared& p, std::size_t from) const {
  while (true) {
    const std::size_t at = find_candidate(p, from);
    if (at == std::string_view::npos || occurs_at(p.needle, block_, at)) return at;
    from = at + 1;
  }
}

std::size_t NeedleScan::find_candidate(const Prepared& p, std::size_t from) const {
  const std::size_t n = p.needle.text.size();
  if (block_.size() < n || from > block_.size() - n) return std::string_view::npos;
  // Places where the needle could start: [from, last].
  const char* scan = block_.data() + from;
  const char* const scan_end = block_.data() + (block_.size() - n) + 1;
  const std::size_t low = std::min(p.rare, p.second);
  const std::size_t gap = std::max(p.rare, p.second) - low;
  const bool rare_first = p.rare <= p.second;
  if (scan >= scan_end) return std::string_view::npos;
  const auto second_at = [&](const char* q) {
    const auto b = static_cast<unsigned char>(q[p.second]);
    return b == p.second_lower || b == p.second_upper;
  };
  const char* hit = nullptr;
  if (n == 1) {
    hit = find_either(scan, scan_end, p.rare_lower, p.rare_upper);
  } else if (!p.pair_scan) {
    // The rarest byte alone, by the C library's scan, which is the fastest there is while
    // that byte is rare; where it turns out common in this block, the pair scan takes over.
    const char* q = scan + p.rare;
    const char* const q_end = scan_end + p.rare;
    while (q < q_end) {
      q = find_either(q, q_end, p.rare_lower, p.rare_upper);
      if (q == nullptr) break;
      if (second_at(q - p.rare)) {
        hit = q - p.rare;
        break;
      }
      if (++p.misses > kMissesBeforePairs &&
          static_cast<std::size_t>(q - block_.data()) < p.misses * kBytesPerMiss) {
        p.pair_scan = true;
        return find_candidate(p, static_cast<std::size_t>(q - p.rare - block_.data()) + 1);
      }
      ++q;
    }
  } else {
    hit = find_pair(scan + low, scan_end + low, rare_first ? p.rare_lower : p.second_lower,
                    rare_first ? p.rare_upper : p.second_upper, gap,
                    rare_first ? p.second_lower : p.rare_lower,
                    rare_first ? p.second_upper : p.rare_upper);
    if (hit != nullptr) hit -= low;
  }
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(hit - block_.data());
}

std::size_t NeedleScan::find(std::size_t from) {
  if (shared_) {
    // One scan for the places all needles agree on; each needle is tried where it lands.
    while (true) {
      const std::size_t at = find_candidate(*shared_, from);
      if (at == std::string_view::npos) return at;
      for (const auto& each : needles_) {
        if (occurs_at(each.needle, block_, at)) return at;
      }
      from = at + 1;
    }
  }
  std::size_t best = std::string_view::npos;
  for (auto& p : needles_) {
    if (p.searched_to > from || (p.next != std::string_view::npos && p.next < from)) {
      p.next = find_one(p, from);
      p.searched_to = from;
    }
    if (p.next < best) {
      best = p.next;
    }
  }
  return best;
}

}  // namespace kavro::tools
