// A strict, allocation-light JSON reader for the few fixed records of the streamed answers.
//
// Streams are read record by record with exact rules (a known key given twice, a missing
// required field, a wrong kind, a number that is not a 32-bit unsigned integer, anything
// after the value: each fails the whole payload), which a DOM parser would silently accept;
// it is also what keeps the stream parsers fast. Failures throw JsonFault, caught by the
// parser of each payload; nothing escapes the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::llm::json {

struct JsonFault {
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads an object, calling `on_key(key)` for each member; `on_key` must consume the
  // member's value and return true, or return false to have it skipped. `expected` names
  // the record in "invalid type" faults ("struct Delta").
  template <typename OnKey>
  void read_object(std::string_view expected, OnKey&& on_key);
  // Reads an array, calling `on_element()` for each element (which must consume it).
  template <typename OnElement>
  void read_array(OnElement&& on_element);

  // true (consumed) when the next value is null.
  [[nodiscard]] bool take_null();
  [[nodiscard]] std::string read_string();
  [[nodiscard]] std::optional<std::string> read_optional_string();
  [[nodiscard]] std::uint32_t read_u32();
  [[nodiscard]] std::optional<std::uint32_t> read_optional_u32();
  void skip_value();
  // Skips the next value and returns its text, for a member only a rare path looks into.
  [[nodiscard]] std::string_view read_raw_value();
  // Only white space may follow the value.
  void finish();

  [[noreturn]] void fail(std::string_view what) const;
  [[noreturn]] void duplicate_field(std::string_view name) const;
  [[noreturn]] void missing_field(std::string_view name) const;

 private:
  void skip_ws() noexcept;
  [[nodiscard]] char peek();
  void expect_literal(std::string_view literal);
  // The string at the cursor; its text views into the input when it has no escapes,
  // otherwise into `scratch`.
  std::string_view read_string_view(std::string& scratch);
  void skip_string();
  // Scans a number; `is_integer` tells whether it has no fraction or exponent.
  std::string_view scan_number(bool& is_integer);
  [[noreturn]] void invalid_type(std::string_view expected);
  void enter();
  void leave() noexcept { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

template <typename OnKey>
void Reader::read_object(std::string_view expected, OnKey&& on_key) {
  skip_ws();
  if (peek() != '{') invalid_type(expected);
  enter();
  ++pos_;
  skip_ws();
  if (peek() == '}') {
    ++pos_;
    leave();
    return;
  }
  std::string scratch;
  for (;;) {
    if (peek() != '"') fail("key must be a string");
    const std::string_view key = read_string_view(scratch);
    skip_ws();
    if (peek() != ':') fail("expected `:`");
    ++pos_;
    skip_ws();
    if (!on_key(key)) skip_value();
    skip_ws();
    const char c = peek();
    ++pos_;
    if (c == '}') break;
    if (c != ',') fail("expected `,` or `}`");
    skip_ws();
  }
  leave();
}

template <typename OnElement>
void Reader::read_array(OnElement&& on_element) {
  skip_ws();
  if (peek() != '[') invalid_type("a sequence");
  enter();
  ++pos_;
  skip_ws();
  if (peek() == ']') {
    ++pos_;
    leave();
    return;
  }
  for (;;) {
    on_element();
    skip_ws();
    const char c = peek();
    ++pos_;
    if (c == ']') break;
    if (c != ',') fail("expected `,` or `]`");
    skip_ws();
  }
  leave();
}

}  // namespace kavro::llm::json
