#include "kavro/support/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "kavro/support/float_text.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/saturating.hpp"

namespace kavro::support {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
      {"\xF0\x9F\x98\x80", true},          // emoji
      {"\xC0\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE4\xB8", false},                 // truncated
      {"\x80", false},                     // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

// UTF-8 as its definition reads it: a code point's bytes, the shortest form, no surrogate,
// nothing past U+10FFFF.
bool valid_by_definition(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80    ? 1
                            : c >= 0xF8 ? 0
                            : c >= 0xF0 ? 4
                            : c >= 0xE0 ? 3
                            : c >= 0xC0 ? 2
                                        : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (x & 0x3F);
    }
    const std::uint32_t least = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Every sequence of two and three bytes that starts past ASCII, and every four-byte one with
// a lead byte that could start one, after ASCII that ends where the wide steps stop.
TEST(Utf8, ValidationAgreesWithTheDefinition) {
  std::string s = "1234567";
  for (unsigned a = 0x80; a < 0x100; ++a) {
    for (unsigned b = 0; b < 0x100; ++b) {
      s.resize(7);
      s += static_cast<char>(a);
      s += static_cast<char>(b);
      ASSERT_EQ(is_valid_utf8(s), valid_by_definition(s)) << a << " " << b;
      for (unsigned c = 0; c < 0x100; ++c) {
        s.resize(9);
        s += static_cast<char>(c);
        ASSERT_EQ(is_valid_utf8(s), valid_by_definition(s)) << a << " " << b << " " << c;
        if (a >= 0xF0 && a <= 0xF4 && (b & 0xC0) == 0x80 && (c & 0xC0) == 0x80) {
          for (const unsigned d : {0x41u, 0x80u, 0xBFu, 0xC0u}) {
            s.resize(10);
            s += static_cast<char>(d);
            ASSERT_EQ(is_valid_utf8(s), valid_by_definition(s)) << a << " " << b << " " << c;
          }
        }
      }
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::string_view r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE4\xB8"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Overlong lead bytes are each their own subpart.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate: ED then A0 is outside ED's range, so three replacements.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out);
  EXPECT_EQ(to_utf8_lossy("\x80\x80"), std::string(r) + std::string(r));
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t key \n"), "key");
  EXPECT_EQ(trim("\xE3\x80\x80key\xC2\xA0"), "key");      // ideographic space, no-break space
  EXPECT_EQ(trim("\xE2\x80\x8Bkey"), "\xE2\x80\x8Bkey");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  const std::string_view s =
      "a\xE4\xB8\xAD"
      "b";  // a中b
  EXPECT_EQ(cut_at_char_boundary(s, 0), "");
  EXPECT_EQ(cut_at_char_boundary(s, 1), "a");
  EXPECT_EQ(cut_at_char_boundary(s, 2), "a");
  EXPECT_EQ(cut_at_char_boundary(s, 3), "a");
  EXPECT_EQ(cut_at_char_boundary(s, 4), "a\xE4\xB8\xAD");
  EXPECT_EQ(cut_at_char_boundary(s, 99), s);
  EXPECT_EQ(char_count(s), 3u);
}

// The edges of C0, DEL and C1; everything the terminal draws lies outside them.
TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  for (const char32_t cp : {0x00, 0x0A, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9B, 0x9F}) {
    EXPECT_TRUE(is_control_char(cp)) << static_cast<std::uint32_t>(cp);
  }
  for (const char32_t cp : {0x20, 0x7E, 0xA0, 0xE9, 0x2028, 0xFFFD, 0x10FFFF}) {
    EXPECT_FALSE(is_control_char(cp)) << static_cast<std::uint32_t>(cp);
  }
}

TEST(FloatText, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_float_display(0.2f), "0.2");
  EXPECT_EQ(format_float_display(0.85f), "0.85");
  EXPECT_EQ(format_float_display(1.0f), "1");
  EXPECT_EQ(format_float_display(1e20), "100000000000000000000");
  EXPECT_EQ(format_float_display(1e20f), "100000000000000000000");
  EXPECT_EQ(format_float_display(-0.0f), "-0");
  EXPECT_EQ(format_float_display(1e-7), "0.0000001");
  EXPECT_EQ(format_toml_float(1.0), "1.0");
  EXPECT_EQ(format_toml_float(0.2f), "0.2");
  EXPECT_EQ(format_toml_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_toml_float(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(IoError, HasSystemTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Saturating, StopsAtMaximum) {
  EXPECT_EQ(saturating_add(std::uint32_t{4294967295u}, std::uint32_t{1000}), 4294967295u);
  EXPECT_EQ(saturating_add(std::uint32_t{1}, std::uint32_t{2}), 3u);
}

}  // namespace
}  // namespace kavro::support
