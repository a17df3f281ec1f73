// Fault texts follow the usual "{what} at line {l} column {c}" form, so a payload that fails
// can be found in a recorded stream.
#include "json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::llm::json {
namespace {

// Nesting beyond this many levels of objects and arrays fails through enter(), which also bounds
// the recursion of skip_value() through read_object() and read_array().
constexpr int kMaxDepth = support::kMaxJsonDepth;

// Only the four JSON white-space bytes count; a form feed or a non-breaking space stops skip_ws()
// and then fails as whatever the next read expects.
bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Maps one hex digit of either case to 0–15 ('B' gives 11) and anything else to -1, which
// read_hex4 turns into "invalid escape".
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Reader::fail(std::string_view what) const {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw JsonFault{fmt::format("{} at line {} column {}", what, line, column)};
}

// Like missing_field, it reports wherever the cursor stands at the moment of the call.
void Reader::duplicate_field(std::string_view name) const {
  fail(fmt::format("duplicate field `{}`", name));
}

void Reader::missing_field(std::string_view name) const {
  fail(fmt::format("missing field `{}`", name));
}

void Reader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Fails at end of input, so callers may inspect the next byte without their own bounds check; it
// does not advance.
char Reader::peek() {
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  return text_[pos_];
}

// Incremented before the check, so exactly kMaxDepth levels are allowed and one more fails.
void Reader::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

// Tells a cut-off literal from a wrong one: input ending in "nu" moves the cursor to the end and
// reports EOF, while "nul!" reports "expected value" at the literal's start.
void Reader::expect_literal(std::string_view literal) {
  if (text_.substr(pos_, literal.size()) != literal) {
    if (text_.size() - pos_ < literal.size() && literal.starts_with(text_.substr(pos_))) {
      pos_ = text_.size();
      fail("EOF while parsing a value");
    }
    fail("expected value");
  }
  pos_ += literal.size();
}

// Only a leading 'n' is tested, so "nope" fails inside expect_literal instead of returning false.
bool Reader::take_null() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 'n') {
    expect_literal("null");
    return true;
  }
  return false;
}

// The cursor must be on the opening quote. Until the first backslash the result is a view into the
// input with no copy; after that, the prefix is copied into `scratch` and decoding continues
// there, so the view lives only until `scratch` is reused. Bytes of 0x20 and above pass through
// unchecked; bytes below 0x20 fail.
std::string_view Reader::read_string_view(std::string& scratch) {
  ++pos_;  // opening quote
  const std::size_t begin = pos_;
  // Fast path: no escapes.
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return text_.substr(begin, pos_ - 1 - begin);
    }
    if (c == '\\') break;
    if (static_cast<unsigned char>(c) < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
  }
  scratch.assign(text_.substr(begin, pos_ - begin));
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return scratch;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      scratch.push_back(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        const auto read_hex4 = [&]() -> char32_t {
          // Needs four bytes; with fewer left it reports EOF at the end of input, even if the
          // bytes present are not hex.
          if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            fail("EOF while parsing a string");
          }
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_]);
            if (h < 0) fail("invalid escape");
            v = v * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        char32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
          pos_ += 2;
          const char32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        support::append_utf8(scratch, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Decodes into a throw-away buffer, so a skipped string is checked as strictly as a read one.
void Reader::skip_string() {
  std::string scratch;
  (void)read_string_view(scratch);
}

std::string Reader::read_string() {
  skip_ws();
  if (peek() != '"') invalid_type("a string");
  std::string scratch;
  return std::string(read_string_view(scratch));
}

// A null gives nullopt; any other non-string fails through read_string with the kind it found.
std::optional<std::string> Reader::read_optional_string() {
  if (take_null()) return std::nullopt;
  return read_string();
}

// Follows the JSON number grammar: optional '-', digits with no leading zero, optional fraction,
// optional exponent with sign. "01" is invalid, "1." at the end of input is EOF, and "1.x" is
// invalid. A lone '-' fails the same way.
std::string_view Reader::scan_number(bool& is_integer) {
  const std::size_t begin = pos_;
  is_integer = true;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  const auto digits = [&]() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - start;
  };
  const std::size_t int_start = pos_;
  const std::size_t n = digits();
  if (n == 0) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    fail("invalid number");
  }
  if (n > 1 && text_[int_start] == '0') fail("invalid number");
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (digits() == 0) fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  return text_.substr(begin, pos_ - begin);
}

// Only the integer form is accepted, so "1.0" and "1e3" fail as floating point. "-0" fails on its
// sign, and "4294967296" fails as out of range. Both rewind so the fault points at the number's
// start.
std::uint32_t Reader::read_u32() {
  skip_ws();
  const char c = peek();
  if (c != '-' && (c < '0' || c > '9')) invalid_type("u32");
  bool is_integer = false;
  const std::size_t start = pos_;
  const std::string_view number = scan_number(is_integer);
  if (!is_integer) {
    pos_ = start;
    fail(fmt::format("invalid type: floating point `{}`, expected u32", number));
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.front() == '-' || ec != std::errc{} || end != number.data() + number.size()) {
    pos_ = start;
    fail(fmt::format("invalid value: integer `{}`, expected u32", number));
  }
  return value;
}

std::optional<std::uint32_t> Reader::read_optional_u32() {
  if (take_null()) return std::nullopt;
  return read_u32();
}

// Scans the offending value only to name it, then rewinds so the fault shows the value's start. A
// malformed value ("tru") fails first with its own message. A byte that starts no value reaches
// scan_number and fails as "invalid number".
void Reader::invalid_type(std::string_view expected) {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  std::string found;
  switch (text_[pos_]) {
    case '"': {
      std::string scratch;
      found = fmt::format("string \"{}\"", read_string_view(scratch));
      break;
    }
    case '{':
      found = "map";
      break;
    case '[':
      found = "sequence";
      break;
    case 't':
      expect_literal("true");
      found = "boolean `true`";
      break;
    case 'f':
      expect_literal("false");
      found = "boolean `false`";
      break;
    case 'n':
      expect_literal("null");
      found = "null";
      break;
    default: {
      bool is_integer = false;
      const std::string_view number = scan_number(is_integer);
      found = fmt::format("{} `{}`", is_integer ? "integer" : "floating point", number);
    }
  }
  pos_ = start;
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Skipping still validates: every object member and array element is recursed into under the depth
// limit.
void Reader::skip_value() {
  skip_ws();
  const char c = peek();
  switch (c) {
    case '"':
      skip_string();
      return;
    case '{':
      read_object("a map", [](std::string_view) { return false; });
      return;
    case '[':
      read_array([this] { skip_value(); });
      return;
    case 't':
      expect_literal("true");
      return;
    case 'f':
      expect_literal("false");
      return;
    case 'n':
      expect_literal("null");
      return;
    default: {
      if (c != '-' && (c < '0' || c > '9')) fail("expected value");
      bool is_integer = false;
      (void)scan_number(is_integer);
    }
  }
}

// The view starts after leading white space and keeps the value's own inner spacing; it is valid
// as long as the input text is.
std::string_view Reader::read_raw_value() {
  skip_ws();
  const std::size_t start = pos_;
  skip_value();
  return text_.substr(start, pos_ - start);
}

// For "{} x", the fault "trailing characters" points at the 'x'.
void Reader::finish() {
  skip_ws();
  if (pos_ != text_.size()) fail("trailing characters");
}

}  // namespace kavro::llm::json
