// The glob dialect shared by the glob tool and grep's file filter.
#include "search_glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavro::tools {
namespace {

// Compiles, then matches; a pattern that fails to compile records a failure and counts as no
// match, so a bad pattern cannot pass a row that expects false.
bool glob_matches(std::string_view pattern, std::string_view text) {
  auto glob = GlobPattern::compile(pattern);
  EXPECT_TRUE(glob.has_value()) << pattern;
  return glob && glob->matches(text);
}

struct MatchCase {
  std::string_view pattern;
  std::string_view text;
  bool expected;
};

TEST(GlobPatternTest, MatchesEachOperator) {
  const MatchCase cases[] = {
      // "*" crosses "/" and also takes a leading dot.
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},
      {"*.rs", "main.rsx", false},
      {"*", ".env", true},
      {"*", "a/b/c", true},
      {"src/*.rs", "src/a/b.rs", true},
      {"src/*.rs", "lib/a.rs", false},
      // "?" is one character, "/" and multi-byte characters included.
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "aéc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      // "**" spans whole components only.
      {"**/*.cpp", "x.cpp", true},
      {"**/*.cpp", "a/b/x.cpp", true},
      {"**", "anything/at/all", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/b", "xb", false},
      {"**/b", "x/y/b", true},
      // Sets, ranges, negation, and "]" as the first member.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},
      {"a[/]b", "a/b", true},
      // Everything else is literal and case-sensitive.
      {"Main.rs", "main.rs", false},
      {"a\\b", "a\\b", true},
      {"./a.rs", "a.rs", false},
      {"/a.rs", "a.rs", false},
      {"{a,b}", "a", false},
      {"{a,b}", "{a,b}", true},
  };
  for (const auto& c : cases) {
    // Streaming both pattern and text names the failing row, since the loop itself has no index.
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
  }
}

// A rejection must report both where it happened and which fixed reason applies; the message()
// checks then pin the full sentence built from the two.
TEST(GlobPatternTest, RejectsWithFixedTexts) {
  struct ErrorCase {
    std::string_view pattern;
    std::size_t position;
    std::string_view reason;
  };
  const ErrorCase cases[] = {
      {"***", 2, kGlobWildcardsReason},
      {"a/****", 4, kGlobWildcardsReason},
      {"a**", 0, kGlobRecursiveReason},
      {"x/a**/b", 2, kGlobRecursiveReason},
      {"**a", 2, kGlobRecursiveReason},
      {"a/**b", 4, kGlobRecursiveReason},
      {"[", 0, kGlobRangeReason},
      {"[]", 0, kGlobRangeReason},
      {"ab[c", 2, kGlobRangeReason},
      {"[!]", 0, kGlobRangeReason},
      {"[!a", 0, kGlobRangeReason},
      // Positions count characters, not bytes.
      {"éé[", 2, kGlobRangeReason},
  };
  for (const auto& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    // ASSERT rather than EXPECT, so error() is never read from a pattern that compiled.
    ASSERT_FALSE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob.error().position, c.position) << c.pattern;
    EXPECT_EQ(glob.error().reason, c.reason) << c.pattern;
  }
  EXPECT_EQ(GlobPattern::compile("a**").error().message(),
            "Pattern syntax error near position 0: recursive wildcards must form a single path "
            "component");
  EXPECT_EQ(GlobPattern::compile("***").error().message(),
            "Pattern syntax error near position 2: wildcards are either regular `*` or "
            "recursive `**`");
  EXPECT_EQ(GlobPattern::compile("[").error().message(),
            "Pattern syntax error near position 0: invalid range pattern");
}

// Ten stars over 20000 "a"s give a backtracking matcher a huge number of ways to split the text.
// No time limit is asserted here, so the test shows speed only by finishing.
TEST(GlobPatternTest, ManyStarsStayFastOnLongText) {
  const std::string text(20000, 'a');
  // The text holds no "b", so the final literal can never match.
  EXPECT_FALSE(glob_matches("*a*a*a*a*a*a*a*a*a*a*b", text));
  // The trailing "*" lets the same text match.
  EXPECT_TRUE(glob_matches("*a*a*a*a*a*a*a*a*a*a*", text));
}

}  // namespace
}  // namespace kavro::tools
