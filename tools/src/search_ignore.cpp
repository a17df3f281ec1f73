// Ignore-file parsing and matching. The matcher runs the pattern as a set of positions over
// the text, so a hostile ignore file cannot make the walk backtrack exponentially.
#include "search_ignore.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "kavro/support/utf8.hpp"
#include "search_bitset.hpp"
#include "search_grep.hpp"

namespace kavro::tools {
namespace {

// glibc maps blocks of 128 KiB and more on their own (its first threshold; it may raise it,
// which only makes what heap_block_bytes says an upper bound).
constexpr std::size_t kMappedBlock = 128 * 1024;

std::size_t string_heap_bytes(const std::string& text) {
  // Short strings are held in the object itself.
  return text.capacity() > std::string().capacity() ? heap_block_bytes(text.capacity() + 1) : 0;
}

template <typename Vector>
std::size_t vector_heap_bytes(const Vector& items) {
  return heap_block_bytes(items.capacity() * sizeof(typename Vector::value_type));
}

constexpr std::array<std::string_view, 12> kClassNames = {"alnum", "alpha", "blank", "cntrl",
                                                          "digit", "graph", "lower", "print",
                                                          "punct", "space", "upper", "xdigit"};

bool in_named_class(int named, char32_t c) {
  if (c > 0x7f) return false;
  const auto b = static_cast<unsigned char>(c);
  const bool digit = b >= '0' && b <= '9';
  const bool upper = b >= 'A' && b <= 'Z';
  const bool lower = b >= 'a' && b <= 'z';
  const bool graph = b > 0x20 && b < 0x7f;
  switch (named) {
    case 1:
      return digit || upper || lower;
    case 2:
      return upper || lower;
    case 3:
      return b == ' ' || b == '\t';
    case 4:
      return b < 0x20 || b == 0x7f;
    case 5:
      return digit;
    case 6:
      return graph;
    case 7:
      return lower;
    case 8:
      return graph || b == ' ';
    case 9:
      return graph && !digit && !upper && !lower;
    case 10:
      // git's own table, not the C library's: no vertical tab, no form feed.
      return b == ' ' || b == '\t' || b == '\n' || b == '\r';
    case 11:
      return upper;
    case 12:
      return digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    default:
      return false;
  }
}

// Removes trailing spaces unless the last one is quoted with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t space_run = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (space_run == std::string_view::npos) space_run = i;
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return line;
      space_run = std::string_view::npos;
    } else {
      space_run = std::string_view::npos;
    }
  }
  if (space_run != std::string_view::npos) end = space_run;
  return line.substr(0, end);
}

// The code of a wildcard pattern. A plain character is its UTF-8 bytes, which are all below
// 0xF8; the bytes from 0xF8 up, which UTF-8 never holds, mark the rest:
namespace ops {
constexpr unsigned char kAnyChar = 0xF8;      // "?"
constexpr unsigned char kStar = 0xF9;         // "*": any run without "/"
constexpr unsigned char kDirectories = 0xFA;  // "**/": nothing, or any run ending in "/"
constexpr unsigned char kEverything = 0xFB;   // a final "/**" or a lone "**": any run at all
// A bracket set: its members, each a character, kRange and two characters, or kNamed and the
// number of a [:name:] class (1 to 12), then kSetEnd.
constexpr unsigned char kSet = 0xFC;
constexpr unsigned char kNegatedSet = 0xFD;
// U+FFFD, which also stands for each byte of the pattern that is no UTF-8: one byte, where its
// UTF-8 form would take three. It is no plain character: no byte comparison meets it.
constexpr unsigned char kReplacement = 0xFE;
constexpr unsigned char kRange = 0xF8;
constexpr unsigned char kNamed = 0xF9;
constexpr unsigned char kSetEnd = 0xFF;
}  // namespace ops

void append_char(std::string& out, char32_t c) {
  if (c == 0xFFFD) {
    out += static_cast<char>(ops::kReplacement);
  } else {
    support::append_utf8(out, c);
  }
}

char32_t read_char(std::string_view code, std::size_t& pos) {
  if (static_cast<unsigned char>(code[pos]) == ops::kReplacement) {
    ++pos;
    return 0xFFFD;
  }
  return support::decode_utf8(code, pos);
}

// Whether the set whose members start at `pos` holds `c`; `pos` ends past the set.
bool set_matches(std::string_view code, std::size_t& pos, bool negated, char32_t c) {
  bool found = false;
  while (true) {
    const auto mark = static_cast<unsigned char>(code[pos]);
    if (mark == ops::kSetEnd) {
      ++pos;
      break;
    }
    if (mark == ops::kNamed) {
      found = found || in_named_class(static_cast<unsigned char>(code[pos + 1]), c);
      pos += 2;
    } else if (mark == ops::kRange) {
      ++pos;
      // git's matcher takes the character before "-" as a member of its own first, so a
      // reversed range ("[z-a]") still holds its first character.
      const char32_t low = read_char(code, pos);
      const char32_t high = read_char(code, pos);
      found = found || c == low || (low <= c && c <= high);
    } else {
      found = read_char(code, pos) == c || found;
    }
  }
  return c != U'/' && found != negated;
}

// The UTF-8 text of plain characters in code form.
std::string text_of_code(std::string_view code) {
  std::string text;
  text.reserve(code.size());
  for (std::size_t pos = 0; pos < code.size();) support::append_utf8(text, read_char(code, pos));
  return text;
}

}  // namespace

IgnorePattern::Compiled IgnorePattern::compile(std::string_view p, std::string& out, Form form) {
  // The pattern is read byte by byte: every character that means something is ASCII, and a
  // byte below 0x80 is never part of a longer UTF-8 sequence, so only the characters taken
  // as they are need decoding.
  const std::size_t base = out.size();
  const std::size_t n = p.size();
  const bool fast = form == Form::kFast;
  // git compares a path's plain head apart and matches the rest alone, so a "**" right after
  // the head stands first there, as after a "/" ("s**/a" spans folders after the "s"). The
  // head ends at the first "*", "?", "[" or "\\".
  bool in_head = true;
  const auto last_mark = [&] {
    // The byte before a wildcard's is a mark only where it is one: no set or character ends
    // in a byte from kAnyChar to kDirectories.
    return out.size() > base ? static_cast<unsigned char>(out.back()) : 0;
  };
  const auto never = [&] {
    out.resize(base);
    return Compiled{Shape::kNever, 0};
  };
  bool all_chars = true;  // every token so far a character
  bool suffix = false;    // a "*" first, then characters other than "/"
  bool first_token = true;
  std::size_t tail_start = base;  // where the plain characters at the end begin
  const auto character = [&](char32_t c) {
    append_char(out, c);
    if (c == 0xFFFD) tail_start = out.size();
    if (first_token || c == U'/') suffix = false;
    first_token = false;
  };
  const auto wildcard = [&](unsigned char mark) {
    suffix = first_token && mark == ops::kStar;
    all_chars = false;
    first_token = false;
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      in_head = false;
      if (i + 1 >= n) return never();  // a trailing backslash quotes nothing
      ++i;
      character(support::decode_utf8(p, i));
    } else if (c == '?') {
      in_head = false;
      wildcard(ops::kAnyChar);
      if (fast && last_mark() == ops::kStar) {
        // "*?" means "?*": the "?" goes first, so a run of them costs one "*".
        out.back() = static_cast<char>(ops::kAnyChar);
        out += static_cast<char>(ops::kStar);
      } else {
        out += static_cast<char>(ops::kAnyChar);
      }
      tail_start = out.size();
      ++i;
    } else if (c == '*') {
      const std::size_t start = i;
      while (i < n && p[i] == '*') ++i;
      const bool after_boundary = start == 0 || p[start - 1] == '/' || in_head;
      in_head = false;
      unsigned char mark = ops::kStar;
      if (i - start >= 2 && after_boundary) {
        if (i == n) {
          mark = ops::kEverything;
        } else if (p[i] == '/') {
          mark = ops::kDirectories;
          ++i;
        } else if (p[i] == '\\' && i + 1 < n && p[i + 1] == '/') {
          // git spans any run here, "/" too, but takes no folder at all only before a plain
          // "/": the quoted "/" then follows as a character.
          mark = ops::kEverything;
        }
      }
      wildcard(mark);
      const unsigned char last = fast ? last_mark() : 0;
      if (mark == last && mark != ops::kEverything) {
        // "**/**/" spans what "**/" spans; "*" after "*" (from "*?*") adds nothing.
      } else if (mark == ops::kEverything && last == ops::kDirectories) {
        out.back() = static_cast<char>(mark);  // "**/**" spans what "**" spans
      } else {
        out += static_cast<char>(mark);
      }
      tail_start = out.size();
    } else if (c == '[') {
      in_head = false;
      std::size_t k = i + 1;
      const bool negated = k < n && (p[k] == '!' || p[k] == '^');
      if (negated) ++k;
      const unsigned char mark = negated ? ops::kNegatedSet : ops::kSet;
      wildcard(mark);
      out += static_cast<char>(mark);
      bool first = true;
      bool closed = false;
      while (k < n) {
        if (p[k] == ']' && !first) {
          closed = true;
          ++k;
          break;
        }
        first = false;
        if (p[k] == '[' && k + 1 < n && p[k + 1] == ':') {
          std::size_t end = k + 2;
          while (end < n && p[end] != ']') ++end;
          if (end >= n) break;  // unterminated
          if (end >= k + 3 && p[end - 1] == ':') {
            const std::string_view name = p.substr(k + 2, end - 1 - (k + 2));
            const auto known = std::find(kClassNames.begin(), kClassNames.end(), name);
            if (known == kClassNames.end()) return never();
            out += static_cast<char>(ops::kNamed);
            out += static_cast<char>(known - kClassNames.begin() + 1);
            k = end + 1;
            continue;
          }
          // "[:" without ":]" is an ordinary "[".
        }
        if (p[k] == '\\') {
          if (k + 1 >= n) break;
          ++k;
        }
        const char32_t low = support::decode_utf8(p, k);
        if (k + 1 < n && p[k] == '-' && p[k + 1] != ']') {
          k += 1;
          if (p[k] == '\\') {
            if (k + 1 >= n) break;
            ++k;
          }
          const char32_t high = support::decode_utf8(p, k);
          out += static_cast<char>(ops::kRange);
          append_char(out, low);
          append_char(out, high);
        } else {
          append_char(out, low);
        }
      }
      if (!closed) return never();
      out += static_cast<char>(ops::kSetEnd);
      tail_start = out.size();
      i = k;
    } else {
      character(support::decode_utf8(p, i));
    }
  }

  if (all_chars) return {Shape::kLiteral, 0};
  return {suffix ? Shape::kSuffix : Shape::kWildcard, out.size() - tail_start};
}

std::string_view IgnorePattern::fixed_text_of(std::string_view code, Shape shape,
                                              std::string& buffer) {
  if (shape == Shape::kSuffix) code.remove_prefix(1);
  if (code.find(static_cast<char>(ops::kReplacement)) == std::string_view::npos) return code;
  buffer = text_of_code(code);
  return buffer;
}

namespace {

bool is_plain(unsigned char byte) { return byte < ops::kAnyChar; }

// The end of the token of `code` that starts at `i`, and in `need` the fewest bytes of text it
// takes: a plain character its own bytes, any other character at least one, the wildcards
// that span runs none.
std::size_t token_end(std::string_view code, std::size_t i, std::size_t& need) {
  const auto mark = static_cast<unsigned char>(code[i]);
  if (is_plain(mark)) {
    // A plain character's bytes are whole UTF-8: its lead byte says how many there are.
    const std::size_t size = mark < 0x80 ? 1 : mark < 0xE0 ? 2 : mark < 0xF0 ? 3 : 4;
    need = size;
    return i + size;
  }
  switch (mark) {
    case ops::kStar:
    case ops::kDirectories:
    case ops::kEverything:
      need = 0;
      return i + 1;
    case ops::kSet:
    case ops::kNegatedSet: {
      // kSetEnd is the one byte 0xFF a code holds: no member, character or class is written
      // with it.
      need = 1;
      const void* end = std::memchr(code.data() + i + 1, ops::kSetEnd, code.size() - i - 1);
      return static_cast<std::size_t>(static_cast<const char*>(end) - code.data()) + 1;
    }
    default:  // kAnyChar, kReplacement
      need = 1;
      return i + 1;
  }
}

// The positions of a code reached so far, as bits over its offsets, with the span of words
// that may hold any: clearing and visiting cost the span reached, not the code's length.
class Reached {
 public:
  explicit Reached(std::uint64_t* words) : words_(words) {}
  void set(std::size_t i) {
    const std::size_t k = i >> 6;
    words_[k] |= std::uint64_t{1} << (i & 63);
    if (lo_ == hi_) {
      lo_ = k;
      hi_ = k + 1;
    } else {
      lo_ = std::min(lo_, k);
      hi_ = std::max(hi_, k + 1);
    }
  }
  [[nodiscard]] bool test(std::size_t i) const {
    const std::size_t k = i >> 6;
    return k >= lo_ && k < hi_ && ((words_[k] >> (i & 63)) & 1) != 0;
  }
  void clear() {
    std::fill(words_ + lo_, words_ + hi_, 0);
    lo_ = hi_ = 0;
  }
  // Drops every position below `i`.
  void drop_below(std::size_t i) {
    const std::size_t k = i >> 6;
    if (k >= hi_) {
      clear();
    } else if (k >= lo_) {
      std::fill(words_ + lo_, words_ + k, 0);
      words_[k] &= ~std::uint64_t{0} << (i & 63);
      lo_ = k;
    }
  }
  [[nodiscard]] bool empty() const {
    return std::all_of(words_ + lo_, words_ + hi_, [](std::uint64_t w) { return w == 0; });
  }
  // Calls f(i) for every position in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t k = lo_; k < hi_; ++k) {
      for (std::uint64_t w = words_[k]; w != 0; w &= w - 1) {
        f(k * 64 + static_cast<std::size_t>(__builtin_ctzll(w)));
      }
    }
  }
  void swap(Reached& other) noexcept {
    std::swap(words_, other.words_);
    std::swap(lo_, other.lo_);
    std::swap(hi_, other.hi_);
  }

 private:
  std::uint64_t* words_;
  std::size_t lo_ = 0;
  std::size_t hi_ = 0;
};

// What token `i` of `code` does with the text's next character `c`: `advance(j)` reaches token j
// (and those that may match nothing after it), `stay(j)` token j alone.
template <typename Advance, typename Stay>
void step_token(std::string_view code, std::size_t i, char32_t c, Advance&& advance, Stay&& stay) {
  const auto mark = static_cast<unsigned char>(code[i]);
  if (mark < 0x80) {
    if (c == mark) advance(i + 1);
    return;
  }
  switch (mark) {
    case ops::kAnyChar:
      if (c != U'/') advance(i + 1);
      break;
    case ops::kStar:
      if (c != U'/') advance(i);
      break;
    case ops::kDirectories:
      // Inside the folders: the run may now end only after a "/".
      stay(i);
      if (c == U'/') advance(i + 1);
      break;
    case ops::kEverything:
      advance(i);
      break;
    case ops::kSet:
    case ops::kNegatedSet: {
      std::size_t pos = i + 1;
      if (set_matches(code, pos, mark == ops::kNegatedSet, c)) advance(pos);
      break;
    }
    default: {
      std::size_t pos = i;
      if (read_char(code, pos) == c) advance(pos);
      break;
    }
  }
}

bool spans_runs(unsigned char mark) {
  return mark == ops::kStar || mark == ops::kDirectories || mark == ops::kEverything;
}

// The fast run of `code` (its plain head already matched and taken off) over `text`, which
// must take at least `min_bytes`. A position is kept only while it can still reach the end:
// - the rest of the code from it takes no more bytes than the text has left;
// - no "*" above it is reached while no "/" is left in the text, and no "**" that spans
//   anything: whatever the rest of the text it could match, such a wildcard matches too (its
//   run takes in what the tokens between them would have), so git's matcher too gives up the
//   earlier ones there.
// So the positions kept at once are, on a text of names, those of one run of the code between
// two "*", and no more than the text can still hold.
bool run_code(std::string_view code, std::string_view text, std::size_t min_bytes) {
  const std::size_t n = code.size();
  const std::size_t words = (n + 1 + 63) / 64;
  std::array<std::uint64_t, 8> inline_words{};
  std::vector<std::uint64_t> heap_words;
  std::uint64_t* storage = inline_words.data();
  if (2 * words > inline_words.size()) {
    heap_words.assign(2 * words, 0);
    storage = heap_words.data();
  }
  Reached current(storage);
  Reached next(storage + words);
  const std::size_t last_slash = text.rfind('/');
  std::size_t star = 0;        // the highest "*" reached in this step, + 1; 0 for none
  std::size_t everything = 0;  // the same for a "**" that spans anything
  const auto enter = [&](Reached& set, std::size_t j) {
    while (true) {
      set.set(j);
      if (j == n) return;
      const auto mark = static_cast<unsigned char>(code[j]);
      if (mark == ops::kStar) {
        star = std::max(star, j + 1);
      } else if (mark == ops::kEverything) {
        everything = std::max(everything, j + 1);
      } else if (mark != ops::kDirectories) {
        return;
      }
      ++j;
    }
  };
  const auto advance = [&](std::size_t j) { enter(next, j); };
  const auto stay = [&](std::size_t j) { next.set(j); };

  enter(current, 0);
  std::size_t cut = 0;               // positions below it take more than the text has left
  std::size_t cut_need = min_bytes;  // what the code from `cut` takes
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = support::decode_utf8(text, pos);
    star = everything = 0;
    next.clear();
    current.for_each([&](std::size_t i) {
      if (i != n) step_token(code, i, c, advance, stay);
    });
    const std::size_t left = text.size() - pos;
    const bool slash_left = last_slash != std::string_view::npos && last_slash >= pos;
    // A "**" that ends the code, or a "*" with no "/" left, takes the rest.
    if (everything == n || (star == n && !slash_left)) return true;
    while (cut_need > left) {
      std::size_t need = 0;
      cut = token_end(code, cut, need);
      cut_need -= need;
    }
    std::size_t floor = cut;
    if (everything != 0) floor = std::max(floor, everything - 1);
    if (star != 0 && !slash_left) floor = std::max(floor, star - 1);
    next.drop_below(floor);
    if (next.empty()) return false;
    current.swap(next);
  }
  return current.test(n);
}

// The plain way: the plain form's code run over the whole text, every position kept.
bool plain_code_matches(std::string_view code, std::string_view text) {
  const std::size_t n = code.size();
  const auto skippable = [&](std::size_t i) {
    return spans_runs(static_cast<unsigned char>(code[i]));
  };
  const auto step = [&](std::size_t i, char32_t c, auto& advance, StateSet& next) {
    step_token(code, i, c, advance, [&](std::size_t j) { next.set(j); });
  };
  const std::optional<StateSet> reached = simulate_positions(n, text, skippable, step);
  return reached && reached->test(n);
}

}  // namespace

IgnorePattern::IgnorePattern(std::string_view pattern) {
  const Compiled compiled = compile(pattern, text_);
  shape_ = compiled.shape;
  tail_ = static_cast<std::uint32_t>(compiled.tail);
  if (shape_ == Shape::kLiteral || shape_ == Shape::kSuffix) {
    std::string buffer;
    text_ = std::string(fixed_text_of(text_, shape_, buffer));
  } else if (shape_ == Shape::kWildcard) {
    needs_ = needs_of(text_, tail_);
  }
}

bool IgnorePattern::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::kNever:
      return false;
    case Shape::kLiteral:
      return text == text_;
    case Shape::kSuffix:
      return text.ends_with(text_) && text.find('/') == std::string_view::npos;
    case Shape::kWildcard:
      break;
  }
  return code_matches(text_, tail_, &needs_, text);
}

bool IgnorePattern::matches_plainly(std::string_view pattern, std::string_view text) {
  std::string code;
  const Compiled compiled = compile(pattern, code, Form::kPlain);
  std::string buffer;
  switch (compiled.shape) {
    case Shape::kNever:
      return false;
    case Shape::kLiteral:
      return text == fixed_text_of(code, compiled.shape, buffer);
    case Shape::kSuffix:
      return text.ends_with(fixed_text_of(code, compiled.shape, buffer)) &&
             text.find('/') == std::string_view::npos;
    case Shape::kWildcard:
      break;
  }
  return plain_code_matches(code, text);
}

IgnorePattern::Needs IgnorePattern::needs_of(std::string_view code, std::size_t tail) {
  std::size_t head = 0;
  while (head < code.size() && is_plain(static_cast<unsigned char>(code[head]))) ++head;
  const std::size_t tail_start = code.size() - tail;
  std::size_t min_bytes = 0;
  std::size_t best = 0;
  std::size_t best_size = 0;
  std::size_t run = 0;  // where the plain run that reaches `i` starts
  for (std::size_t i = 0; i <= code.size();) {
    if (i < code.size() && is_plain(static_cast<unsigned char>(code[i]))) {
      // A plain run needs its own bytes, all of them.
      const std::size_t start = i;
      while (i < code.size() && is_plain(static_cast<unsigned char>(code[i]))) ++i;
      min_bytes += i - start;
      continue;
    }
    // The plain run that ends here; those of the head and the tail are matched where they
    // stand, apart.
    const std::size_t from = std::max(run, head);
    const std::size_t to = std::min(i, tail_start);
    if (to > from && to - from > best_size) {
      best = from;
      best_size = to - from;
    }
    if (i == code.size()) break;
    std::size_t need = 0;
    const std::size_t end = token_end(code, i, need);
    min_bytes += need;
    run = end;
    i = end;
  }
  return {static_cast<std::uint32_t>(min_bytes), static_cast<std::uint32_t>(best),
          static_cast<std::uint32_t>(best_size)};
}

bool IgnorePattern::code_matches(std::string_view code, std::size_t tail, const Needs* kept,
                                 std::string_view text) {
  if (kept != nullptr && text.size() < kept->min_bytes) return false;
  // Most texts fail on the plain characters at either end, without running the pattern. Those
  // at the start are whole UTF-8 characters, so a text that starts with their bytes reads as
  // those characters, and the run starts after them.
  std::size_t start = 0;
  for (; start < code.size() && is_plain(static_cast<unsigned char>(code[start])); ++start) {
    if (start >= text.size() || text[start] != code[start]) return false;
  }
  if (!text.ends_with(code.substr(code.size() - tail))) return false;
  // A short code is read for its needs only by the texts that got this far.
  const Needs needs = kept != nullptr ? *kept : needs_of(code, tail);
  if (text.size() < needs.min_bytes) return false;
  if (needs.literal_size > 0) {
    // The plain run's bytes lie between the head's and the tail's.
    const std::string_view middle = text.substr(start, text.size() - start - tail);
    if (::memmem(middle.data(), middle.size(), code.data() + needs.literal, needs.literal_size) ==
        nullptr) {
      return false;
    }
  }
  return run_code(code.substr(start), text.substr(start), needs.min_bytes - start);
}

// ---- IgnoreRuleTable ----

namespace {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

SipKey draw_key() {
  SipKey key{};
  try {
    std::random_device device;
    key.k0 = std::uint64_t{device()} << 32 | device();
    key.k1 = std::uint64_t{device()} << 32 | device();
  } catch (const std::exception&) {
    // No entropy source: fall back to what differs from run to run, which at least no file
    // written in advance can know.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    key.k0 = static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(&key);
    key.k1 = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^ key.k0;
  }
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load64(const char* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  return m;
}

std::uint64_t load32(const char* p) {
  std::uint32_t m;
  std::memcpy(&m, p, 4);
  return m;
}

// The last 0 to 7 bytes of a message as SipHash's final word takes them, little-endian; most
// keys are names shorter than a word, so this is read in two overlapping loads, not byte by
// byte.
std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) return load32(p) | load32(p + n - 4) << (8 * (n - 4));
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) {
    return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

const SipKey& sip_key() {
  static const SipKey key = draw_key();
  return key;
}

}  // namespace

std::size_t heap_block_bytes(std::size_t bytes) {
  if (bytes == 0) return 0;
  constexpr std::size_t kPage = 4096;
  if (bytes >= kMappedBlock) return (bytes + 16 + kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

std::uint64_t keyed_hash(std::string_view bytes) {
  const SipKey& key = sip_key();
  SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du,
             key.k0 ^ 0x6c7967656e657261u, key.k1 ^ 0x7465646279746573u};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.absorb(load64(p));
  s.absorb(std::uint64_t{n} << 56 | tail_word(p, n & 7));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// At most this share of the slots is taken (in tenths), so that a miss, what most lookups are,
// ends after a short run of taken slots: with a hash no file can aim, about six slots at
// worst, most often in one cache line.
constexpr std::size_t kMaxLoadTenths = 7;

constexpr std::size_t kFirstSlots = 16;

}  // namespace

std::uint32_t IgnoreRuleTable::hash(std::string_view key) {
  return static_cast<std::uint32_t>(keyed_hash(key));
}

void IgnoreRuleTable::prefetch(std::uint32_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

std::string_view IgnoreRuleTable::key_of(std::size_t index) const {
  const std::size_t end = index + 1 < entries_.size() ? entries_[index + 1].offset : keys_.size();
  return std::string_view(keys_).substr(entries_[index].offset, end - entries_[index].offset);
}

std::size_t IgnoreRuleTable::slot_of(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
    if (key_of(static_cast<std::uint32_t>(slot) - 1) == key) return i;
  }
}

void IgnoreRuleTable::rehash(std::size_t slots) {
  // The old slots are taken in order, so the new ones are written in two runs that move along
  // together rather than all over the table.
  std::vector<std::uint64_t> old(slots, 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void IgnoreRuleTable::reserve(std::size_t keys, std::size_t key_bytes) {
  entries_.reserve(keys);
  keys_.reserve(key_bytes);
}

void IgnoreRuleTable::shrink_to_fit() {
  // A small waste is left where it is: giving it back copies the table. So is a block the
  // allocator maps on its own, whose tail no key took was never touched, so it takes address
  // space only, while copying it would hold the table twice at once.
  const auto wasteful = [](std::size_t capacity, std::size_t size, std::size_t item) {
    return capacity - size > capacity / 8 && capacity * item < kMappedBlock;
  };
  if (wasteful(entries_.capacity(), entries_.size(), sizeof(Entry))) entries_.shrink_to_fit();
  if (wasteful(keys_.capacity(), keys_.size(), 1)) keys_.shrink_to_fit();
}

std::size_t IgnoreRuleTable::heap_bytes() const {
  return string_heap_bytes(keys_) + vector_heap_bytes(entries_) + vector_heap_bytes(slots_);
}

void IgnoreRuleTable::add(std::string_view key, std::uint32_t hash, std::uint32_t verdict,
                          bool dir_only) {
  if ((entries_.size() + 1) * 10 > slots_.size() * kMaxLoadTenths) {
    rehash(std::max(kFirstSlots, slots_.size() * 2));
  }
  const std::size_t at = slot_of(key, hash);
  if (slots_[at] == 0) {
    entries_.push_back({static_cast<std::uint32_t>(keys_.size()), 0, 0});
    keys_ += key;
    slots_[at] = std::uint64_t{hash} << 32 | entries_.size();
  }
  Entry& e = entries_[static_cast<std::uint32_t>(slots_[at]) - 1];
  e.any = std::max(e.any, verdict);
  if (!dir_only) e.files = std::max(e.files, verdict);
}

std::uint32_t IgnoreRuleTable::find(std::string_view key, std::uint32_t hash, bool is_dir) const {
  if (entries_.empty()) return 0;
  const std::uint64_t slot = slots_[slot_of(key, hash)];
  if (slot == 0) return 0;
  const Entry& e = entries_[static_cast<std::uint32_t>(slot) - 1];
  return is_dir ? e.any : e.files;
}

// ---- IgnoreFile ----

namespace {

// A rule's verdict: its number in the file, so that a later rule has a larger one, and whether
// it re-includes.
std::uint32_t verdict_of(std::size_t number, bool negated) {
  return static_cast<std::uint32_t>((number + 1) << 1) | (negated ? 1u : 0u);
}

bool is_plain_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0x80) != 0 || c == '\\' || c == '?' || c == '*' ||
           c == '[';
  });
}

// One rule line with its marks taken off.
struct RuleLine {
  std::string_view pattern;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // held a "/" other than a trailing one
};

// Calls `each` with every rule of `text`, in order. Verdicts are 32 bits wide: rules past that
// (far beyond any file the walk reads) are left out.
template <typename Each>
void for_each_rule(std::string_view text, Each&& each) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  constexpr std::size_t kMaxRules = (std::size_t{1} << 31) - 1;
  for (std::size_t number = 0; !text.empty() && number < kMaxRules;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    RuleLine rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.anchored = line.find('/') != std::string_view::npos;
    if (rule.anchored && line.front() == '/') line.remove_prefix(1);
    rule.pattern = line;
    each(rule, verdict_of(number++, rule.negated));
  }
}

// The text of a "*suffix" rule whose suffix is plain, told from the bytes.
std::optional<std::string_view> plain_suffix(const RuleLine& rule) {
  if (rule.anchored) return std::nullopt;
  const std::size_t stars = rule.pattern.find_first_not_of('*');
  if (stars == 0 || stars == std::string_view::npos) return std::nullopt;
  const std::string_view rest = rule.pattern.substr(stars);
  if (!is_plain_ascii(rest)) return std::nullopt;
  return rest;
}

// The hashes of the short keys met lately. A file that repeats a few names (one character a
// line, over and over) then hashes each of them once, not once a line; a file of distinct
// names pays one look here per key. The key's own bytes say where it goes and are compared
// whole, so no key can take another's hash; keys that crowd one place only miss.
class ShortKeyHashes {
 public:
  std::uint32_t hash(std::string_view key) {
    const std::size_t n = key.size();
    if (n > 8) return IgnoreRuleTable::hash(key);
    const std::uint64_t word = n == 8 ? load64(key.data()) : tail_word(key.data(), n);
    Seen& seen = seen_[((word ^ n) * 0x9E3779B97F4A7C15u) >> (64 - kBits)];
    if (seen.size != n + 1 || seen.word != word) {
      seen = {word, IgnoreRuleTable::hash(key), static_cast<std::uint32_t>(n + 1)};
    }
    return seen.hash;
  }

 private:
  static constexpr int kBits = 6;
  struct Seen {
    std::uint64_t word = 0;
    std::uint32_t hash = 0;
    std::uint32_t size = 0;  // the key's size + 1; 0 for a free place
  };
  std::array<Seen, std::size_t{1} << kBits> seen_{};
};

// Adds to the tables a few rules behind the parse, with each rule's slot fetched when it is
// queued, so that the cache misses of a large table overlap.
class TableFeed {
 public:
  void push(IgnoreRuleTable& table, std::string_view key, std::uint32_t hash, std::uint32_t verdict,
            bool dir_only) {
    // A table that fits in the cache gains nothing from waiting.
    if (table.fits_in_cache()) {
      table.add(key, hash, verdict, dir_only);
      return;
    }
    if (size_ == kDepth) pop();
    table.prefetch(hash);
    queue_[(head_ + size_++) % kDepth] = {&table, key, hash, verdict, dir_only};
  }
  void flush() {
    while (size_ > 0) pop();
  }

 private:
  static constexpr std::size_t kDepth = 16;
  struct Pending {
    IgnoreRuleTable* table;
    std::string_view key;
    std::uint32_t hash;
    std::uint32_t verdict;
    bool dir_only;
  };
  void pop() {
    const Pending& p = queue_[head_];
    p.table->add(p.key, p.hash, p.verdict, p.dir_only);
    head_ = (head_ + 1) % kDepth;
    --size_;
  }
  std::array<Pending, kDepth> queue_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

namespace {

// The first byte of a kept wildcard rule: its marks, and the size of its tail up to kLongTail,
// past which the rest of the size follows in bytes of 7 bits, the lowest first. An anchored
// "*suffix" rule ("/*.o") keeps its suffix's code, and is matched as a suffix is: by the bytes
// of its text.
constexpr unsigned kDirOnly = 1;
constexpr unsigned kAnchored = 2;
constexpr unsigned kSuffixText = 4;
constexpr int kTailShift = 3;
constexpr std::size_t kLongTail = 31;
// Codes are found by 32-bit offsets: rules past that much code (a text of gigabytes) are left
// out with those past kWildcardRuleLimit.
constexpr std::size_t kMaxWildcardCode = std::numeric_limits<std::uint32_t>::max();

// Whether `text` holds no "/" and ends with the text that the plain characters `code` stand
// for (U+FFFD in its UTF-8 form), as a suffix pattern matches.
bool ends_with_text_of(std::string_view text, std::string_view code) {
  if (text.find('/') != std::string_view::npos) return false;
  constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
  const auto replacement = static_cast<char>(ops::kReplacement);
  const auto replacements =
      static_cast<std::size_t>(std::count(code.begin(), code.end(), replacement));
  if (replacements == 0) return text.ends_with(code);
  const std::size_t size = code.size() + 2 * replacements;
  if (text.size() < size) return false;
  text.remove_prefix(text.size() - size);
  for (const char c : code) {
    const std::string_view expected = c == replacement ? kReplacementText : std::string_view(&c, 1);
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
  }
  return true;
}

// A code of this many bytes or more keeps what every text it matches needs (its Needs) before
// it; a shorter one is read for them at each match, which costs no more than its run.
constexpr std::size_t kKeptNeeds = 64;

// Numbers in bytes of 7 bits, the lowest first, the high bit of each saying that more follow.
std::size_t number_bytes(std::size_t value) {
  std::size_t bytes = 1;
  for (; value > 0x7f; value >>= 7) ++bytes;
  return bytes;
}

void write_number(char* out, std::size_t& at, std::size_t value) {
  for (;; value >>= 7) {
    out[at++] = static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    if (value <= 0x7f) break;
  }
}

std::size_t read_number(const char* in, std::size_t& at) {
  std::size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    value |= std::size_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::size_t needs_bytes(const IgnorePattern::Needs& needs) {
  return number_bytes(needs.min_bytes) + number_bytes(needs.literal) +
         number_bytes(needs.literal_size);
}

// The bytes a kept wildcard rule takes: its marks, the rest of a long tail's size, its Needs
// when its code is long, the code.
std::size_t wildcard_code_bytes(std::size_t tail, std::string_view code,
                                const IgnorePattern::Needs& needs) {
  std::size_t bytes = 1 + code.size();
  if (tail >= kLongTail) bytes += number_bytes(tail - kLongTail);
  if (code.size() >= kKeptNeeds) bytes += needs_bytes(needs);
  return bytes;
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile out;
  // One pass: each line is told, hashed and queued once. The tables grow as they fill, which
  // moves their slots in order, so growing costs a stream through memory, not a miss a key.
  // A rule takes a line and its key no more than its line: a table takes the room that
  // bounds when its first key comes, so that filling it never copies a large table, and gives
  // back at the end what its rules did not take (comments, blank lines, the other tables'
  // rules), so a parsed file holds what its rules need.
  std::size_t lines = 0;
  const auto fill = [&](IgnoreRuleTable& table) -> IgnoreRuleTable& {
    if (table.empty()) {
      if (lines == 0) lines = static_cast<std::size_t>(count_lines(text));
      table.reserve(lines, text.size());
    }
    return table;
  };
  TableFeed feed;
  ShortKeyHashes short_keys;
  std::string scratch;  // one rule's code
  std::vector<PendingWildcard> wildcards;
  std::size_t code_bytes = 0;
  for_each_rule(text, [&](const RuleLine& rule, std::uint32_t verdict) {
    const std::string_view line = rule.pattern;
    const bool anchored = rule.anchored;
    const bool dir_only = rule.dir_only;
    out.has_anchored_ = out.has_anchored_ || anchored;
    out.empty_ = false;

    // The common shapes are told from the bytes, without building the pattern.
    if (is_plain_ascii(line)) {
      IgnoreRuleTable& table = fill(anchored ? out.paths_ : out.names_);
      feed.push(table, line, short_keys.hash(line), verdict, dir_only);
      return;
    }
    if (const auto suffix = plain_suffix(rule)) {
      out.note_suffix_size(suffix->size());
      feed.push(fill(out.suffixes_), *suffix, short_keys.hash(*suffix), verdict, dir_only);
      return;
    }
    scratch.clear();
    const IgnorePattern::Compiled compiled = IgnorePattern::compile(line, scratch);
    std::string buffer;
    switch (compiled.shape) {
      case IgnorePattern::Shape::kNever:
        break;
      case IgnorePattern::Shape::kLiteral:
        (anchored ? out.paths_ : out.names_)
            .add(IgnorePattern::fixed_text_of(scratch, compiled.shape, buffer), verdict, dir_only);
        break;
      case IgnorePattern::Shape::kSuffix:
        if (!anchored) {
          const std::string_view fixed =
              IgnorePattern::fixed_text_of(scratch, compiled.shape, buffer);
          out.note_suffix_size(fixed.size());
          out.suffixes_.add(fixed, verdict, dir_only);
          break;
        }
        [[fallthrough]];  // "/*.o": only in the file's own folder, which the path tells
      case IgnorePattern::Shape::kWildcard: {
        const bool suffix = compiled.shape == IgnorePattern::Shape::kSuffix;
        IgnorePattern::Needs needs;
        if (!suffix && scratch.size() >= kKeptNeeds) {
          needs = IgnorePattern::needs_of(scratch, compiled.tail);
        }
        const std::size_t bytes = suffix ? scratch.size()  // its mark, then the suffix's code
                                         : wildcard_code_bytes(compiled.tail, scratch, needs);
        if (wildcards.size() >= kWildcardRuleLimit || bytes > kMaxWildcardCode - code_bytes) {
          ++out.dropped_;
        } else {
          wildcards.push_back({line, verdict, dir_only, anchored, needs});
          code_bytes += bytes;
        }
        break;
      }
    }
  });
  feed.flush();
  for (IgnoreRuleTable* table : {&out.names_, &out.paths_, &out.suffixes_}) table->shrink_to_fit();
  out.keep_wildcards(wildcards, code_bytes, scratch);
  return out;
}

void IgnoreFile::keep_wildcards(const std::vector<PendingWildcard>& rules, std::size_t code_bytes,
                                std::string& scratch) {
  if (rules.empty()) return;
  // Compiled again, straight into the one block they are kept in: its size is known now, so it
  // is taken once, and never copied or given back in part.
  const std::size_t header_words = 2 * rules.size() + 1;
  wildcards_.resize(header_words + (code_bytes + 3) / 4);
  wildcard_count_ = static_cast<std::uint32_t>(rules.size());
  char* const codes = reinterpret_cast<char*>(wildcards_.data() + header_words);
  std::size_t at = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const PendingWildcard& rule = rules[r];
    scratch.clear();
    const IgnorePattern::Compiled compiled = IgnorePattern::compile(rule.pattern, scratch);
    const bool suffix = compiled.shape == IgnorePattern::Shape::kSuffix;
    const std::string_view code = suffix ? std::string_view(scratch).substr(1) : scratch;
    const std::size_t tail = suffix ? 0 : compiled.tail;
    wildcards_[2 * r] = static_cast<std::uint32_t>(at);
    wildcards_[2 * r + 1] = rule.verdict;
    codes[at++] =
        static_cast<char>((rule.dir_only ? kDirOnly : 0) | (rule.anchored ? kAnchored : 0) |
                          (suffix ? kSuffixText : 0) | (std::min(tail, kLongTail) << kTailShift));
    if (tail >= kLongTail) write_number(codes, at, tail - kLongTail);
    if (!suffix && code.size() >= kKeptNeeds) {
      const IgnorePattern::Needs& needs = rule.needs;
      write_number(codes, at, needs.min_bytes);
      write_number(codes, at, needs.literal);
      write_number(codes, at, needs.literal_size);
    }
    std::memcpy(codes + at, code.data(), code.size());
    at += code.size();
  }
  wildcards_[2 * rules.size()] = static_cast<std::uint32_t>(at);
}

std::size_t IgnoreFile::heap_bytes() const {
  return names_.heap_bytes() + paths_.heap_bytes() + suffixes_.heap_bytes() +
         vector_heap_bytes(suffix_sizes_) + vector_heap_bytes(wildcards_);
}

void IgnoreFile::note_suffix_size(std::size_t size) {
  const auto at = std::lower_bound(suffix_sizes_.begin(), suffix_sizes_.end(), size);
  if (at == suffix_sizes_.end() || *at != size) {
    suffix_sizes_.insert(at, static_cast<std::uint32_t>(size));
  }
}

IgnoreMatch IgnoreFile::match(std::string_view path, std::string_view name, std::uint32_t name_hash,
                              bool is_dir, std::size_t wildcards) const {
  std::uint32_t best = names_.find(name, name_hash, is_dir);
  if (!paths_.empty()) best = std::max(best, paths_.find(path, is_dir));
  // One lookup per suffix length in use; a name is never longer than a few hundred bytes.
  for (const std::uint32_t size : suffix_sizes_) {
    if (size > name.size()) break;
    best = std::max(best, suffixes_.find(name.substr(name.size() - size), is_dir));
  }
  const char* const codes = wildcard_count_ == 0 ? nullptr : wildcard_codes();
  for (std::size_t r = std::min<std::size_t>(wildcards, wildcard_count_);
       r-- > 0 && wildcards_[2 * r + 1] > best;) {
    const std::uint32_t begin = wildcards_[2 * r];
    const auto marks = static_cast<unsigned char>(codes[begin]);
    if ((marks & kDirOnly) != 0 && !is_dir) continue;
    std::size_t at = begin + 1;
    std::size_t tail = marks >> kTailShift;
    if (tail == kLongTail) tail += read_number(codes, at);
    const std::uint32_t end = wildcards_[2 * r + 2];
    const std::string_view text = (marks & kAnchored) != 0 ? path : name;
    bool matched = false;
    if ((marks & kSuffixText) != 0) {
      matched = ends_with_text_of(text, std::string_view(codes + at, end - at));
    } else if (end - at >= kKeptNeeds) {
      // Kept only before a long code, so a code as long as that says they are there.
      IgnorePattern::Needs needs;
      needs.min_bytes = static_cast<std::uint32_t>(read_number(codes, at));
      needs.literal = static_cast<std::uint32_t>(read_number(codes, at));
      needs.literal_size = static_cast<std::uint32_t>(read_number(codes, at));
      matched =
          IgnorePattern::code_matches(std::string_view(codes + at, end - at), tail, &needs, text);
    } else {
      matched =
          IgnorePattern::code_matches(std::string_view(codes + at, end - at), tail, nullptr, text);
    }
    if (matched) best = wildcards_[2 * r + 1];
  }
  if (best == 0) return IgnoreMatch::kNone;
  return (best & 1) != 0 ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
}

}  // namespace kavro::tools
