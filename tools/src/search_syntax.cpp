// The reader of PCRE2 pattern syntax (UTF and UCP, newline LF, PCRE2 10.42's rules).
#include "search_syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kavro/support/utf8.hpp"

namespace kavro::tools {
namespace {

// The options in force in one group scope. Reader keeps a stack of them, copying the top when a
// group opens and popping it at its ")", so an inline option setting reaches only to the end of
// the enclosing group.
struct Options {
  bool caseless = false;
  bool extended = false;       // x: white space and # comments are skipped
  bool extended_more = false;  // xx: also spaces and tabs inside classes
  bool no_auto_capture = false;
};

// ASCII only: a byte of a multi-byte UTF-8 sequence is never a digit, letter or word character
// here.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_word_char(char c) { return is_alnum(c) || c == '_'; }

// The length of the UTF-8 sequence that a lead byte starts, judged from its value alone. A stray
// continuation byte (0x80 to 0xBF) counts as 1, so the reader moves on byte by byte there.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string encode(std::uint32_t cp) {
  std::string out;
  support::append_utf8(out, static_cast<char32_t>(cp));
  return out;
}

// White space that extended mode skips (PCRE2 takes Pattern_White_Space in UTF mode).
std::size_t extended_space(std::string_view p, std::size_t i) {
  const char c = p[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // Otherwise the multi-byte spaces are matched by their UTF-8 bytes, and the result is how many
  // bytes to skip; 0 means no space stands here.
  const std::string_view rest = p.substr(i);
  for (const std::string_view s :
       {"\xc2\x85", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (rest.starts_with(s)) return s.size();
  }
  return 0;
}

// Walks the pattern once, left to right, appending one PatternToken per construct to out_ with its
// byte range from begin to end. The first construct it cannot read clears understood, which stops
// the loop in read() and keeps the tokens made so far. i_ is the cursor that every helper
// advances, scopes_ is the stack of options per open group, and captures_ counts the capture
// groups opened so far, which tells back references from octal escapes.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : p_(pattern) {}

  // The base scope is pushed first so that opts() always has a top. A ")" never pops it (see
  // step), so a stray ")" leaves it in place.
  PatternSyntax read() {
    scopes_.push_back(Options{});
    while (i_ < p_.size() && out_.understood) step();
    return std::move(out_);
  }

 private:
  Options& opts() { return scopes_.back(); }

  // Appends a token stamped with the caseless flag of the current scope and returns it, so that
  // callers can fill in the kind-specific fields.
  PatternToken& add(TokenKind kind, std::size_t begin, std::size_t end) {
    PatternToken t;
    t.kind = kind;
    t.begin = begin;
    t.end = end;
    t.caseless = opts().caseless;
    out_.tokens.push_back(std::move(t));
    return out_.tokens.back();
  }

  // Only marks the result. Callers return right after, and read() stops at its next check.
  void fail() { out_.understood = false; }

  void add_char(std::size_t begin, std::size_t end, std::string text) {
    add(TokenKind::kChar, begin, end).text = std::move(text);
  }

  // The character that a literal character or escape at i_ stands for; nullopt (and i_
  // untouched) where the escape is not a character.
  void step() {
    const char c = p_[i_];
    // In x mode, white space and a # comment up to the next newline produce no token. A # with no
    // newline after it ends the pattern.
    if (opts().extended) {
      if (const std::size_t n = extended_space(p_, i_); n > 0) {
        i_ += n;
        return;
      }
      if (c == '#') {
        const std::size_t nl = p_.find('\n', i_);
        i_ = nl == std::string_view::npos ? p_.size() : nl + 1;
        return;
      }
    }
    const std::size_t begin = i_;
    switch (c) {
      case '\\':
        escape(false);
        return;
      case '[':
        klass();
        return;
      case '(':
        group();
        return;
      case ')': {
        add(TokenKind::kGroupClose, begin, ++i_);
        // The scope count is checked so that a ")" with no open group keeps the base scope.
        if (scopes_.size() > 1) scopes_.pop_back();
        return;
      }
      case '|':
        add(TokenKind::kAlternation, begin, ++i_);
        return;
      case '.':
        add(TokenKind::kDot, begin, ++i_);
        return;
      case '^':
      case '$':
        add(TokenKind::kAnchor, begin, ++i_).text = std::string(1, c);
        return;
      case '*':
      case '+':
      case '?':
        // * is {0,unbounded}, + is {1,unbounded} and ? is {0,1}. The quantifier itself is one byte
        // long.
        quantifier(c == '+' ? 1 : 0, c == '?' ? 1 : PatternToken::kUnbounded, 1);
        return;
      case '{':
        // A "{" that is not a valid count falls through and is taken as a literal character.
        if (braces()) return;
        break;
      default:
        break;
    }
    // Any other byte starts a literal: its whole UTF-8 sequence becomes one kChar token. A
    // sequence cut off by the pattern's end fails the read.
    const std::size_t len = utf8_length(static_cast<unsigned char>(c));
    if (i_ + len > p_.size()) return fail();
    add_char(begin, i_ + len, std::string(p_.substr(i_, len)));
    i_ += len;
  }

  // len is the quantifier's own length from i_. A following ? (lazy) or + (possessive) is kept as
  // mode, and 0 means greedy. For example, "{2,5}?" at i_ gives min 2, max 5, mode '?' and a token
  // 6 bytes long.
  void quantifier(std::uint32_t min, std::uint32_t max, std::size_t len) {
    const std::size_t begin = i_;
    i_ += len;
    char mode = 0;
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) mode = p_[i_++];
    auto& t = add(TokenKind::kQuantifier, begin, i_);
    t.min = min;
    t.max = max;
    t.mode = mode;
  }

  // {n} {n,} {n,m}; anything else is a literal "{".
  bool braces() {
    std::size_t j = i_ + 1;
    // Reads decimal digits at j, clamping the value at 1 << 20 so that a long run of digits cannot
    // overflow. Returns true if at least one digit was there.
    const auto number = [&](std::uint32_t& value) {
      const std::size_t start = j;
      std::uint64_t v = 0;
      while (j < p_.size() && is_digit(p_[j])) {
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(p_[j] - '0'), 1u << 20);
        ++j;
      }
      value = static_cast<std::uint32_t>(v);
      return j > start;
    };
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    if (!number(min)) return false;
    if (j < p_.size() && p_[j] == '}') {
      max = min;
    } else if (j < p_.size() && p_[j] == ',') {
      ++j;
      // {n,} leaves max unbounded. {,m} fails the first number check, so it is read as a literal
      // "{".
      if (!number(max)) max = PatternToken::kUnbounded;
      if (j >= p_.size() || p_[j] != '}') return false;
    } else {
      return false;
    }
    // j is at the "}", so j + 1 - i_ is the length of the whole brace quantifier. For example,
    // "{3}" gives length 3 and min = max = 3.
    quantifier(min, max, j + 1 - i_);
    return true;
  }

  // Up to `most` digits of `base` at j; false where there is none.
  bool digits(std::size_t& j, int base, std::size_t most, std::uint32_t& value) {
    const std::size_t start = j;
    std::uint64_t v = 0;
    // j - start < most caps the digits read. So "\x414" reads only 41 as its hex digits, and
    // "\0123" reads 12 as octal (U+000A), leaving the 3 as a literal.
    while (j < p_.size() && j - start < most) {
      const char d = p_[j];
      int digit = -1;
      if (is_digit(d)) digit = d - '0';
      if (base == 16 && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
      if (base == 16 && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
      if (digit < 0 || digit >= base) break;
      // The value is clamped at 0x7FFFFFFF. add_code_point rejects such a value, since it lies
      // above 0x10FFFF.
      v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(base) + digit, 0x7FFFFFFF);
      ++j;
    }
    value = static_cast<std::uint32_t>(v);
    return j > start;
  }

  // A name up to `close`; j ends past it.
  bool name_until(std::size_t& j, char close) {
    // Fails on an empty name or a missing close. The name may hold any byte but the close.
    const std::size_t start = j;
    while (j < p_.size() && p_[j] != close) ++j;
    if (j >= p_.size() || j == start) return false;
    ++j;
    return true;
  }

  // Rejects values past U+10FFFF and surrogates. The token ends at i_, so callers advance i_ past
  // the escape before calling.
  void add_code_point(std::size_t begin, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    add_char(begin, i_, encode(cp));
  }

  // An escape at i_; inside a class, \b is a backspace and digits are octal.
  void escape(bool in_class) {
    const std::size_t begin = i_;
    if (i_ + 1 >= p_.size()) return fail();
    const char e = p_[i_ + 1];
    // A backslash before anything but an ASCII letter or digit quotes it, whole UTF-8 sequence
    // included; "\." and "\(" become literal characters.
    if (!is_alnum(e)) {
      const std::size_t len = utf8_length(static_cast<unsigned char>(e));
      if (i_ + 1 + len > p_.size()) return fail();
      i_ += 1 + len;
      add_char(begin, i_, std::string(p_.substr(begin + 1, len)));
      return;
    }
    i_ += 2;
    switch (e) {
      case 'a':
        return add_code_point(begin, 7);
      case 'e':
        return add_code_point(begin, 0x1B);
      case 'f':
        return add_code_point(begin, '\f');
      case 'n':
        return add_code_point(begin, '\n');
      case 'r':
        return add_code_point(begin, '\r');
      case 't':
        return add_code_point(begin, '\t');
      // \cX: a lower-case letter is upper-cased and bit 0x40 is flipped, so "\ca" and "\cA" both
      // give 1. A non-ASCII byte after \c fails the read.
      case 'c': {
        if (i_ >= p_.size() || static_cast<unsigned char>(p_[i_]) >= 0x80) return fail();
        char x = p_[i_++];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        return add_code_point(begin, static_cast<unsigned char>(x) ^ 0x40);
      }
      case 'x': {
        std::uint32_t v = 0;
        // \x{...} takes up to 8 hex digits and needs its "}". Plain \x takes at most two hex
        // digits, and with none at all it gives U+0000.
        if (i_ < p_.size() && p_[i_] == '{') {
          std::size_t j = i_ + 1;
          if (!digits(j, 16, 8, v) || j >= p_.size() || p_[j] != '}') return fail();
          i_ = j + 1;
        } else {
          std::size_t j = i_;
          digits(j, 16, 2, v);
          i_ = j;
        }
        return add_code_point(begin, v);
      }
      case 'o': {
        std::size_t j = i_ + 1;
        std::uint32_t v = 0;
        // \o must be followed by braces holding octal digits. i_ is checked first, so a \o at the
        // pattern's end fails without being read past.
        if (i_ >= p_.size() || p_[i_] != '{' || !digits(j, 8, 11, v) || j >= p_.size() ||
            p_[j] != '}') {
          return fail();
        }
        i_ = j + 1;
        return add_code_point(begin, v);
      }
      case '0': {
        std::size_t j = i_;
        std::uint32_t v = 0;
        // \0 takes up to two more octal digits: "\0" alone is U+0000 and "\012" is U+000A.
        digits(j, 8, 2, v);
        i_ = j;
        return add_code_point(begin, v);
      }
      case 'Q':
        return quoted();
      case 'E':
        return;  // an \E without \Q is ignored
      default:
        break;
    }
    // Outside a class, \1 to \9 are back references, and so is any larger number up to the count
    // of captures opened so far. Otherwise i_ is set back to the digits and they are read as
    // octal: "\12" with fewer than 12 captures before it gives U+000A.
    if (is_digit(e)) {
      i_ = begin + 1;
      if (in_class) return octal_or_literal(begin);
      std::size_t j = i_;
      std::uint32_t n = 0;
      digits(j, 10, 9, n);
      if (n < 10 || e == '8' || e == '9' || n <= captures_) {
        i_ = j;
        add(TokenKind::kBackReference, begin, i_);
        return;
      }
      return octal_or_literal(begin);
    }
    // The classes a letter names, and the three that stand only outside a bracket class.
    const bool names_class = std::string_view("dDwWsShHvV").find(e) != std::string_view::npos;
    // Inside a class, \b is a backspace (8). Any other letter must be \p, \P or one of the class
    // escapes, or the read fails.
    if (in_class) {
      if (e == 'b') return add_code_point(begin, 8);
      if (e == 'p' || e == 'P') return property(begin);
      if (!names_class) return fail();
      add(TokenKind::kClassEscape, begin, i_).text = std::string(p_.substr(begin, 2));
      return;
    }
    // \R, \X and \C are kept as class escapes only outside a class.
    if (names_class || e == 'R' || e == 'X' || e == 'C') {
      add(TokenKind::kClassEscape, begin, i_).text = std::string(p_.substr(begin, 2));
      return;
    }
    switch (e) {
      case 'N':
        if (p_.substr(i_).starts_with("{U+")) {
          // \N{U+hhhh}: a character; \N{2} is \N repeated
          std::size_t j = i_ + 3;
          std::uint32_t v = 0;
          if (!digits(j, 16, 8, v) || j >= p_.size() || p_[j] != '}') return fail();
          i_ = j + 1;
          return add_code_point(begin, v);
        }
        // A bare \N is a class escape.
        add(TokenKind::kClassEscape, begin, i_).text = "\\N";
        return;
      case 'p':
      case 'P':
        return property(begin);
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        add(TokenKind::kAnchor, begin, i_).text = std::string(p_.substr(begin, 2));
        return;
      case 'K':
        add(TokenKind::kResetStart, begin, i_);
        return;
      // \g<name> and \g'name' are subroutine calls, read as kRecursion. \g{...}, \gn, \g-n and
      // \g+n are back references. A braced name is only checked for being non-empty.
      case 'g': {
        if (i_ < p_.size() && (p_[i_] == '<' || p_[i_] == '\'')) {
          std::size_t j = i_ + 1;
          if (!name_until(j, p_[i_] == '<' ? '>' : '\'')) return fail();
          i_ = j;
          add(TokenKind::kRecursion, begin, i_);
          return;
        }
        std::size_t j = i_;
        if (j < p_.size() && p_[j] == '{') {
          if (!name_until(++j, '}')) return fail();
        } else {
          if (j < p_.size() && (p_[j] == '-' || p_[j] == '+')) ++j;
          std::uint32_t n = 0;
          if (!digits(j, 10, 9, n)) return fail();
        }
        i_ = j;
        add(TokenKind::kBackReference, begin, i_);
        return;
      }
      // \k<name>, \k'name' and \k{name} are back references. Any other opener fails the read.
      case 'k': {
        if (i_ >= p_.size()) return fail();
        const char open = p_[i_];
        const char close = open == '<' ? '>' : open == '\'' ? '\'' : open == '{' ? '}' : 0;
        std::size_t j = i_ + 1;
        if (close == 0 || !name_until(j, close)) return fail();
        i_ = j;
        add(TokenKind::kBackReference, begin, i_);
        return;
      }
      default:
        return fail();
    }
  }

  // The text after a \Q, each character literal, up to \E or the end.
  void quoted() {
    // Without a \E, the quote runs to the end of the pattern. Inside it, spaces and backslashes
    // are literal characters even in x mode.
    const std::size_t end = p_.find("\\E", i_);
    const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
    while (i_ < stop) {
      const std::size_t len = utf8_length(static_cast<unsigned char>(p_[i_]));
      if (i_ + len > stop) return fail();
      add_char(i_, i_ + len, std::string(p_.substr(i_, len)));
      i_ += len;
    }
    // Steps i_ past the \E itself.
    if (end != std::string_view::npos) i_ = end + 2;
  }

  // \ddd read as up to three octal digits; an 8 or 9 stands for itself.
  void octal_or_literal(std::size_t begin) {
    std::size_t j = i_;
    std::uint32_t v = 0;
    // With no octal digit here (an 8 or 9 after the backslash), the digit becomes a one-character
    // literal. Otherwise up to three octal digits give the code point: "\101" is U+0041, and "\1"
    // inside a class is U+0001.
    if (!digits(j, 8, 3, v)) {
      i_ = begin + 2;
      add_char(begin, i_, std::string(1, p_[begin + 1]));
      return;
    }
    i_ = j;
    add_code_point(begin, v);
  }

  // \p{...} runs to the first "}", and \pL takes one character. The property name is not checked;
  // it is only kept as text, with its \p or \P.
  void property(std::size_t begin) {
    if (i_ >= p_.size()) return fail();
    if (p_[i_] == '{') {
      const std::size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return fail();
      i_ = close + 1;
    } else {
      i_ += utf8_length(static_cast<unsigned char>(p_[i_]));
    }
    add(TokenKind::kClassEscape, begin, i_).text = std::string(p_.substr(begin, i_ - begin));
  }

  // Emits kClassOpen, then one token per member, then kClassClose. A "]" straight after "[" or
  // "[^" is a member, not the end. A class still open at the end of the pattern fails the read.
  void klass() {
    const std::size_t begin = i_;
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    auto& open = add(TokenKind::kClassOpen, begin, i_);
    open.negated = negated;
    bool first = true;
    bool after_member = false;  // a "-" after a member may make a range
    while (out_.understood) {
      if (i_ >= p_.size()) return fail();
      const char c = p_[i_];
      // xx skips only spaces and tabs inside a class; plain x skips none there.
      if (opts().extended_more && (c == ' ' || c == '\t')) {
        ++i_;
        continue;
      }
      if (c == ']' && !first) {
        add(TokenKind::kClassClose, i_, i_ + 1);
        ++i_;
        return;
      }
      first = false;
      // [:name:] is a POSIX class. The [. and [= forms fail the read.
      if (c == '[' && i_ + 1 < p_.size() &&
          (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
        if (p_[i_ + 1] != ':') return fail();
        const std::size_t end = p_.find(":]", i_ + 2);
        if (end == std::string_view::npos) return fail();
        add(TokenKind::kPosixClass, i_, end + 2).text = std::string(p_.substr(i_, end + 2 - i_));
        i_ = end + 2;
        after_member = false;  // a range from a class is no range
        continue;
      }
      // A "-" after a single character and not before "]" marks a range. In any other place it
      // falls through as a literal: [a-z] gives a, range, z, while [a-] gives a and a literal "-".
      if (c == '-' && after_member && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        add(TokenKind::kClassRange, i_, i_ + 1);
        ++i_;
        after_member = false;
        continue;
      }
      if (c == '\\') {
        // A lone \E is skipped. \Q...\E adds its characters as members, and the last of them may
        // start a range.
        if (i_ + 1 < p_.size() && p_[i_ + 1] == 'E') {
          i_ += 2;
          continue;
        }
        if (i_ + 1 < p_.size() && p_[i_ + 1] == 'Q') {
          i_ += 2;
          quoted();
          after_member = true;
          continue;
        }
        const std::size_t before = out_.tokens.size();
        escape(true);
        // Only an escape that became a single character can start a range. \d, \p{...} and the
        // like cannot.
        after_member = out_.tokens.size() > before && out_.tokens.back().kind == TokenKind::kChar;
        continue;
      }
      const std::size_t len = utf8_length(static_cast<unsigned char>(c));
      if (i_ + len > p_.size()) return fail();
      add_char(i_, i_ + len, std::string(p_.substr(i_, len)));
      i_ += len;
      after_member = true;
    }
  }

  // Counts capture groups for the back-reference test in escape. It pushes a copy of the current
  // options, so any change made inside the group is dropped at its ")".
  void open_group(std::size_t begin, GroupKind kind, bool negated = false) {
    auto& t = add(TokenKind::kGroupOpen, begin, i_);
    t.group = kind;
    t.negated = negated;
    if (kind == GroupKind::kCapture) ++captures_;
    scopes_.push_back(opts());
  }

  // Option letters at j; false where something else stands there.
  bool option_letters(std::size_t& j, Options& o) {
    bool on = true;
    // A leading ^ resets all four options before the letters are applied.
    if (j < p_.size() && p_[j] == '^') {
      o.caseless = o.extended = o.extended_more = o.no_auto_capture = false;
      ++j;
    }
    // After "-", each letter turns its option off, so (?i-x) sets i and clears x. xx sets
    // extended_more and extended together. m, s, J and U are accepted but change nothing tracked
    // here.
    while (j < p_.size() && p_[j] != ')' && p_[j] != ':') {
      switch (p_[j]) {
        case '-':
          on = false;
          break;
        case 'i':
          o.caseless = on;
          break;
        case 'x':
          if (j + 1 < p_.size() && p_[j + 1] == 'x') {
            o.extended_more = on;
            ++j;
          }
          o.extended = on;
          break;
        case 'n':
          o.no_auto_capture = on;
          break;
        case 'm':
        case 's':
        case 'J':
        case 'U':
          break;
        default:
          return false;
      }
      ++j;
    }
    // True only when a ")" or ":" ends the letters; the caller reads which one stands at j.
    return j < p_.size();
  }

  // Dispatches on what follows "(". "(*" is a verb or a named assertion, a bare "(" captures
  // unless n is in force, and "(?" forms are told apart by their third character. When no other
  // form matches, the text is read as option settings.
  void group() {
    const std::size_t begin = i_;
    const std::string_view rest = p_.substr(i_);
    if (rest.starts_with("(*")) return verb(begin);
    if (!rest.starts_with("(?")) {
      i_ += 1;
      open_group(begin, opts().no_auto_capture ? GroupKind::kNonCapture : GroupKind::kCapture);
      return;
    }
    const auto open_as = [&](std::size_t len, GroupKind kind, bool negated = false) {
      i_ += len;
      open_group(begin, kind, negated);
    };
    const char k = rest.size() > 2 ? rest[2] : '\0';
    switch (k) {
      // A (?#...) comment ends at the first ")" and makes no token.
      case '#': {
        const std::size_t close = p_.find(')', i_);
        if (close == std::string_view::npos) return fail();
        i_ = close + 1;
        return;
      }
      case ':':
      case '|':
        return open_as(3, GroupKind::kNonCapture);
      case '>':
        return open_as(3, GroupKind::kAtomic);
      case '=':
      // (?*...) and (?<*...) are read as ordinary look-aheads and look-behinds here.
      case '*':
        return open_as(3, GroupKind::kLookAhead);
      case '!':
        return open_as(3, GroupKind::kLookAhead, true);
      case '<':
        if (rest.starts_with("(?<=") || rest.starts_with("(?<*")) {
          return open_as(4, GroupKind::kLookBehind);
        }
        if (rest.starts_with("(?<!")) return open_as(4, GroupKind::kLookBehind, true);
        // Any other (?< starts a named group, (?<name>...).
        return named_group(begin, 3, '>');
      case '\'':
        return named_group(begin, 3, '\'');
      case 'P':
        if (rest.starts_with("(?P<")) return named_group(begin, 4, '>');
        if (rest.starts_with("(?P=") || rest.starts_with("(?P>")) {
          std::size_t j = i_ + 4;
          if (!name_until(j, ')')) return fail();
          i_ = j;
          add(rest[3] == '=' ? TokenKind::kBackReference : TokenKind::kRecursion, begin, i_);
          return;
        }
        return fail();
      case 'R':
      case '&':
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // (?-1) and (?+1) are relative calls. But (?- followed by a non-digit is an option setting
        // such as (?-i), and it breaks to the option code below.
        if (k == '-' && !(rest.size() > 3 && is_digit(rest[3]))) break;  // (?-i)
        {
          std::size_t j = i_ + 2;
          if (!name_until(j, ')')) return fail();
          i_ = j;
          add(TokenKind::kRecursion, begin, i_);
          return;
        }
      case 'C': {
        const std::size_t close = callout_end(i_ + 3);
        if (close == std::string_view::npos) return fail();
        i_ = close + 1;
        add(TokenKind::kCallout, begin, i_);
        return;
      }
      case '(':
        return condition(begin);
      default:
        break;
    }
    // Option settings: (?i) for the rest of the group, (?i:...) for a group of their own.
    std::size_t j = i_ + 2;
    Options o = opts();
    if (!option_letters(j, o)) return fail();
    const std::string letters(p_.substr(i_ + 2, j - i_ - 2));
    // (?i) changes the current scope in place, so it lasts until the enclosing ")". (?i:...)
    // pushes a new scope for a group of its own.
    if (p_[j] == ')') {
      i_ = j + 1;
      add(TokenKind::kOptions, begin, i_).text = letters;
      opts() = o;
      return;
    }
    i_ = j + 1;
    auto& t = add(TokenKind::kGroupOpen, begin, i_);
    t.group = GroupKind::kOptionScope;
    t.text = letters;
    scopes_.push_back(o);
    // The token was stamped with the outer scope's caseless flag; here it takes the flag of the
    // group's own options.
    out_.tokens.back().caseless = o.caseless;
  }

  // The ")" of a callout that starts at j: (?C) (?C12) (?C"text") with doubled delimiters.
  std::size_t callout_end(std::size_t j) {
    if (j >= p_.size()) return std::string_view::npos;
    static constexpr std::string_view kDelimiters = "`'\"^%#$";
    // A quoted argument ends at its closing delimiter, and a doubled delimiter stands for one. A
    // "{" closes with "}", which cannot be doubled. The ")" is looked for only after the argument,
    // so for (?C"a""b") the doubled pair is skipped and the ")" after the last quote is found.
    const char d = p_[j] == '{' ? '}' : p_[j];
    if (p_[j] == '{' || kDelimiters.find(p_[j]) != std::string_view::npos) {
      std::size_t k = j + 1;
      while (k < p_.size()) {
        if (p_[k] == d) {
          if (k + 1 < p_.size() && p_[k + 1] == d && d != '}') {
            k += 2;
            continue;
          }
          break;
        }
        ++k;
      }
      if (k >= p_.size()) return std::string_view::npos;
      j = k + 1;
    }
    return p_.find(')', j);
  }

  // The name must start with an ASCII letter, "_" or any non-ASCII byte. The token's text is the
  // name without its delimiters, so (?<year>...) gives "year".
  void named_group(std::size_t begin, std::size_t name_at, char close) {
    std::size_t j = i_ + name_at;
    if (j >= p_.size() ||
        !(is_alpha(p_[j]) || p_[j] == '_' || static_cast<unsigned char>(p_[j]) >= 0x80)) {
      return fail();
    }
    if (!name_until(j, close)) return fail();
    i_ = j;
    open_group(begin, GroupKind::kCapture);
    auto& t = out_.tokens.back();
    t.named = true;
    t.text = std::string(p_.substr(begin + name_at, j - 1 - begin - name_at));
  }

  // For (?(?=...)...) and (?(*...)...), i_ is set back to the inner "(" so that the next step
  // reads the assertion. Otherwise the text up to ")" names the condition: DEFINE, VERSION..., R,
  // Rn or R&name. Anything else, such as a group number or name, is a group condition, which
  // unsupported_construct reports as a back reference.
  void condition(std::size_t begin) {
    const std::size_t at = i_ + 3;
    if (at >= p_.size()) return fail();
    if (p_[at] == '?' || p_[at] == '*') {
      // The assertion follows as a group of its own.
      i_ = at - 1;
      open_group(begin, GroupKind::kCondition);
      out_.tokens.back().condition = ConditionKind::kAssertion;
      out_.tokens.back().end = i_;
      return;
    }
    const std::size_t close = p_.find(')', at);
    if (close == std::string_view::npos) return fail();
    const std::string_view what = p_.substr(at, close - at);
    ConditionKind kind = ConditionKind::kGroup;
    if (what == "DEFINE") {
      kind = ConditionKind::kDefine;
    } else if (what.starts_with("VERSION")) {
      kind = ConditionKind::kVersion;
    } else if (what == "R" ||
               (what.size() > 1 && what[0] == 'R' && (is_digit(what[1]) || what[1] == '&'))) {
      kind = ConditionKind::kRecursion;
    }
    i_ = close + 1;
    open_group(begin, GroupKind::kCondition);
    out_.tokens.back().condition = kind;
  }

  // A word after "(*" followed by ":" may be an assertion name from the table, which opens a
  // group. Anything else, such as (*FAIL) or (*MARK:x), becomes one kVerb token up to the first
  // ")".
  void verb(std::size_t begin) {
    std::size_t j = i_ + 2;
    while (j < p_.size() && (is_word_char(p_[j]))) ++j;
    const std::string_view name = p_.substr(i_ + 2, j - i_ - 2);
    if (j < p_.size() && p_[j] == ':' && !name.empty()) {
      struct Spelling {
        std::string_view name;
        GroupKind kind;
        bool negated;
      };
      static constexpr Spelling kGroups[] = {
          {"pla", GroupKind::kLookAhead, false},
          {"positive_lookahead", GroupKind::kLookAhead, false},
          {"nla", GroupKind::kLookAhead, true},
          {"negative_lookahead", GroupKind::kLookAhead, true},
          {"napla", GroupKind::kLookAhead, false},
          {"non_atomic_positive_lookahead", GroupKind::kLookAhead, false},
          {"plb", GroupKind::kLookBehind, false},
          {"positive_lookbehind", GroupKind::kLookBehind, false},
          {"nlb", GroupKind::kLookBehind, true},
          {"negative_lookbehind", GroupKind::kLookBehind, true},
          {"naplb", GroupKind::kLookBehind, false},
          {"non_atomic_positive_lookbehind", GroupKind::kLookBehind, false},
          {"atomic", GroupKind::kAtomic, false},
          {"sr", GroupKind::kScriptRun, false},
          {"script_run", GroupKind::kScriptRun, false},
          {"asr", GroupKind::kScriptRun, false},
          {"atomic_script_run", GroupKind::kScriptRun, false},
      };
      for (const auto& s : kGroups) {
        if (s.name == name) {
          i_ = j + 1;
          open_group(begin, s.kind, s.negated);
          return;
        }
      }
    }
    const std::size_t close = p_.find(')', i_);
    if (close == std::string_view::npos) return fail();
    i_ = close + 1;
    add(TokenKind::kVerb, begin, i_).text = std::string(p_.substr(begin, i_ - begin));
  }

  std::string_view p_;
  std::size_t i_ = 0;
  // Capture groups opened so far, counted left to right. A larger number after a backslash is read
  // as octal.
  std::uint32_t captures_ = 0;
  std::vector<Options> scopes_;
  PatternSyntax out_;
};

}  // namespace

PatternSyntax read_pattern(std::string_view pattern) { return Reader(pattern).read(); }

// Returns a message for the first back reference, look-ahead, recursion or matching condition
// group, in pattern order, with its byte offset, such as "look-ahead assertions are not supported
// at offset 4". The result is empty when none is found. Look-behinds, atomic groups and every
// other token pass.
std::string unsupported_construct(const PatternSyntax& syntax) {
  for (const auto& t : syntax.tokens) {
    std::string_view what;
    if (t.kind == TokenKind::kBackReference ||
        (t.kind == TokenKind::kGroupOpen && t.condition == ConditionKind::kGroup)) {
      what = "back references are not supported";
    } else if (t.kind == TokenKind::kGroupOpen && t.group == GroupKind::kLookAhead) {
      what = "look-ahead assertions are not supported";
    } else if (t.kind == TokenKind::kRecursion ||
               (t.kind == TokenKind::kGroupOpen && t.condition == ConditionKind::kRecursion)) {
      what = "recursion and subroutine calls are not supported";
    } else {
      continue;
    }
    return fmt::format("{} at offset {}", what, t.begin);
  }
  return {};
}

// Writes one character's text so that it reads as a literal in a pattern; text must not be empty.
// Multi-byte characters, ASCII letters, digits, "_" and space stay as they are. Control bytes and
// 0x7F become \x{..}, and any other ASCII byte gets a backslash: "." becomes "\." and a tab
// becomes "\x{9}".
void append_literal(std::string& out, std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  if (text.size() > 1 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
      (b >= 'A' && b <= 'Z') || b == '_' || b == ' ') {
    out += text;
  } else if (b < 0x20 || b >= 0x7f) {
    out += fmt::format("\\x{{{:x}}}", b);
  } else {
    out += '\\';
    out += text;
  }
}

// Keeps "-" and the letters found in kept, drops x, n and J, and gives nullopt for any other
// letter. A trailing "-" is dropped, so with kept "i", "i-x" gives "i".
std::optional<std::string> option_letters(std::string_view letters, std::string_view kept) {
  std::string out;
  for (const char c : letters) {
    if (c == '-' || kept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c != 'x' && c != 'n' && c != 'J') {
      return std::nullopt;
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Rebuilds the shortest spelling of a quantifier token's counts: {0,} comes back as "*", {1,} as
// "+", {0,1} as "?" and {3,3} as "{3}". The mode byte, if any, is appended.
std::string quantifier_text(const PatternToken& t) {
  std::string out;
  if (t.min == 0 && t.max == PatternToken::kUnbounded) {
    out = "*";
  } else if (t.min == 1 && t.max == PatternToken::kUnbounded) {
    out = "+";
  } else if (t.min == 0 && t.max == 1) {
    out = "?";
  } else if (t.max == PatternToken::kUnbounded) {
    out = fmt::format("{{{},}}", t.min);
  } else if (t.min == t.max) {
    out = fmt::format("{{{}}}", t.min);
  } else {
    out = fmt::format("{{{},{}}}", t.min, t.max);
  }
  if (t.mode != 0) out += t.mode;
  return out;
}

// Decodes a text that holds exactly one UTF-8 character. Returns -1 for empty text, a length that
// does not match the lead byte, a lone byte of 0x80 or more, or a bad continuation byte.
std::int32_t code_point(std::string_view text) {
  if (text.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const std::size_t len = utf8_length(b0);
  if (len != text.size()) return -1;
  if (len == 1) return b0 < 0x80 ? b0 : -1;
  // The lead byte keeps its low 7 - len bits, which is 0x1F for a two-byte lead. Each continuation
  // byte adds six bits, so C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  return static_cast<std::int32_t>(cp);
}

}  // namespace kavro::tools
