// The TOML reader on text that reaches a known fault in Debian 12's toml++ (3.3.0): its
// whitespace test runs into __builtin_unreachable() for U+00A1-U+0499, U+2C8E-U+3087 (but
// U+3000) and U+FBA6-U+FEFE, where it means "not whitespace". Valid TOML reaches it (a
// line-ending backslash in a multi-line string followed by such a character), so the reader
// cannot turn that text away; these tests pin what the compiled library answers, so a compiler
// or flag change that lets the fault bite shows here. The sanitizer build stops inside the
// library on this text, so it skips them.
#include "kavro/config/toml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavro::config {
namespace {

bool library_fault_is_checked() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(TomlReader, CharactersInTheLibrarysFaultyWhitespaceRangesParseAsAnyOther) {
  if (library_fault_is_checked()) GTEST_SKIP() << "the sanitizer stops inside toml++";
  // Each end of the three ranges and a few common characters inside them.
  const std::string chars[] = {"\u00a1", "\u00b1", "\u00e9", "\u0422", "\u0499", "\u2c8e",
                               "\u3001", "\u3002", "\u3042", "\u3087", "\ufba6", "\ufefe"};
  for (const std::string& c : chars) {
    SCOPED_TRACE(c);
    auto kept = parse_toml("a = \"\"\"x\\\n    " + c + "y\"\"\"\n");
    ASSERT_TRUE(kept) << kept.error();
    const Value* a = kept->find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->as_string(), "x" + c + "y");

    auto date_time = parse_toml("t = 1979-05-27T07:32:00" + c + "01:00\n");
    ASSERT_FALSE(date_time);
    EXPECT_EQ(
        date_time.error(),
        "TOML parse error at line 1, column 24\n  |\n1 | t = 1979-05-27T07:32:00" + c +
            "01:00\n  |                        ^\nError while parsing time: expected '.', saw '" +
            c + "'");

    EXPECT_FALSE(parse_toml("n = 1" + c + "\n"));
    EXPECT_FALSE(parse_toml("[t" + c + "]\n"));
  }
}

}  // namespace
}  // namespace kavro::config
