// Ignore-file patterns and rules as git reads them, and the one git setting the walk reads.
#include "search_ignore.hpp"

#include <gtest/gtest.h>

#include "search_git.hpp"

namespace kavro::tools {
namespace {

TEST(IgnorePatternTest, MatchesLikeGit) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"foo", "foo", true},
      {"foo", "Foo", false},
      {"*.o", "a.o", true},
      {"*.o", "dir/a.o", false},  // "*" stops at "/"
      {"a*", "a/b", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "src/x/a.txt", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "afoo", false},
      {"foo/**", "foo/a/b", true},
      {"foo/**", "foo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**", "a/b/c", true},
      {"a**b", "axb", true},  // not a whole component: an ordinary "*"
      {"a**b", "a/b", false},
      {"[abc]", "b", true},
      {"[!abc]", "d", true},
      {"[^abc]", "a", false},
      {"[a-c]x", "bx", true},
      {"[]a]", "]", true},
      {"[!a]", "/", false},  // sets never match "/"
      {"[[:digit:]]x", "7x", true},
      {"[[:alpha:]]", "7", false},
      {"[[:bogus:]]", "b", false},  // unknown class: matches nothing
      {"[abc", "[abc", false},      // open set: matches nothing
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a", false},  // trailing backslash: matches nothing
      {"\\!x", "!x", true},
      {"*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnorePattern(c.pattern).matches(c.text), c.expected)
        << c.pattern << " vs " << c.text;
  }
}

TEST(IgnoreFileTest, ParsesLinesAsGitDoes) {
  // Comments, blank lines, CRLF endings, a byte-order mark, kept escaped trailing space.
  const auto file = IgnoreFile::parse(
      "\xEF\xBB\xBF*.log\r\n"
      "# comment\n"
      "\n"
      "   \n"
      "\\#hash\n"
      "trail   \n"
      "space\\ \n"
      "!keep.log\n"
      "build/\n"
      "/top\n"
      "a/b\n");
  using M = IgnoreMatch;
  struct Case {
    std::string_view path;
    bool is_dir;
    IgnoreMatch expected;
  };
  const Case cases[] = {
      {"x.log", false, M::kIgnore},
      {"sub/x.log", false, M::kIgnore},  // no slash: matched by name at any depth
      {"keep.log", false, M::kWhitelist},
      {"# comment", false, M::kNone},
      {"#hash", false, M::kIgnore},
      {"trail", false, M::kIgnore},
      {"space ", false, M::kIgnore},
      {"space", false, M::kNone},
      {"build", true, M::kIgnore},
      {"build", false, M::kNone},  // directories only
      {"x/build", true, M::kIgnore},
      {"top", false, M::kIgnore},
      {"x/top", false, M::kNone},  // anchored by the leading slash
      {"a/b", false, M::kIgnore},
      {"x/a/b", false, M::kNone},  // anchored by the inner slash
  };
  for (const auto& c : cases) {
    const auto slash = c.path.rfind('/');
    const auto name = slash == std::string_view::npos ? c.path : c.path.substr(slash + 1);
    EXPECT_EQ(file.match(c.path, name, c.is_dir), c.expected) << c.path;
  }
}

// Rules are looked up by name, path or suffix, or tried as wildcards; whichever way they are
// found, the last matching one must still decide.
TEST(IgnoreFileTest, LastMatchingRuleDecidesAcrossRuleShapes) {
  using M = IgnoreMatch;
  struct Case {
    std::string_view rules;
    std::string_view path;
    bool is_dir;
    IgnoreMatch expected;
  };
  const Case cases[] = {
      // A name, then a wildcard over it, each way round.
      {"foo\n!f?o\n", "foo", false, M::kWhitelist},
      {"!f?o\nfoo\n", "foo", false, M::kIgnore},
      {"f*\n!foo\n", "foo", false, M::kWhitelist},
      {"!foo\nf*\n", "foo", false, M::kIgnore},
      // The same name several times: the last one for the entry's kind.
      {"foo\n!foo\nfoo\n", "foo", false, M::kIgnore},
      {"foo\n!foo/\n", "foo", false, M::kIgnore},  // the negation is for folders only
      {"foo\n!foo/\n", "foo", true, M::kWhitelist},
      {"!foo\nfoo/\n", "foo", false, M::kWhitelist},
      {"!foo\nfoo/\n", "d/foo", true, M::kIgnore},
      // A suffix against a name and a wildcard.
      {"*.log\n!a.log\n", "a.log", false, M::kWhitelist},
      {"!a.log\n*.log\n", "a.log", false, M::kIgnore},
      {"*.log\n!a[0-9].log\n", "a1.log", false, M::kWhitelist},
      {"!a[0-9].log\n*.log\n", "a1.log", false, M::kIgnore},
      {"*.log/\n", "a.log", false, M::kNone},
      {"*.log/\n", "a.log", true, M::kIgnore},
      // Suffixes of several dots, of none, and the whole name.
      {"*.gz\n!*.tar.gz\n", "a.tar.gz", false, M::kWhitelist},
      {"*.gz\n!*.tar.gz\n", "a.gz", false, M::kIgnore},
      {"*.gz\n!*.tar.gz\n", "tar.gz", false, M::kIgnore},
      {"*.gz\n!*.tar.gz\n", ".tar.gz", false, M::kWhitelist},
      {"!*.tar.gz\n*.gz\n", "a.tar.gz", false, M::kIgnore},
      {"*~\n", "notes~", false, M::kIgnore},
      {"*.o\n", ".o", false, M::kIgnore},
      {"**.o\n", "a.o", false, M::kIgnore},
      {"*\n!*.c\n", "x.h", false, M::kIgnore},
      {"*\n!*.c\n", "x.c", false, M::kWhitelist},
      // Anchored names are paths below the file's folder, never names deeper down.
      {"/top\n", "top", false, M::kIgnore},
      {"/top\n", "d/top", false, M::kNone},
      {"a/b\n!a/*\n", "a/b", false, M::kWhitelist},
      {"a/*\n!a/b\n", "a/b", false, M::kWhitelist},
      {"!a/b\na/*\n", "a/b", false, M::kIgnore},
      {"/*.o\n", "a.o", false, M::kIgnore},
      {"/*.o\n", "d/a.o", false, M::kNone},
      {"b\n", "a/b", false, M::kIgnore},  // unanchored: the name at any depth
      // Quoted and non-ASCII literals are names too.
      {"\\*x\n", "*x", false, M::kIgnore},
      {"\\*x\n", "ax", false, M::kNone},
      {"caf\xC3\xA9\n!*\xC3\xA9\n", "caf\xC3\xA9", false, M::kWhitelist},
  };
  for (const auto& c : cases) {
    const auto file = IgnoreFile::parse(c.rules);
    const auto slash = c.path.rfind('/');
    const auto name = slash == std::string_view::npos ? c.path : c.path.substr(slash + 1);
    EXPECT_EQ(file.match(c.path, name, c.is_dir), c.expected) << c.rules << " vs " << c.path;
  }
}

// Every wildcard rule is tried for every entry, so only so many are kept: the first ones. Rules
// that are looked up stay, however many there are.
TEST(IgnoreFileTest, KeepsTheFirstWildcardRulesUpToTheLimit) {
  std::string text;
  for (std::size_t i = 0; i < IgnoreFile::kWildcardRuleLimit; ++i) {
    text += "w" + std::to_string(i) + "?\n";
  }
  text += "late?\n";
  for (int i = 0; i < 100'000; ++i) text += "n" + std::to_string(i) + "\n";
  text += "*.late\n";
  const auto file = IgnoreFile::parse(text);
  EXPECT_EQ(file.dropped_rules(), 1u);
  EXPECT_EQ(file.match("", "w0x", false), IgnoreMatch::kIgnore);
  const std::string last = "w" + std::to_string(IgnoreFile::kWildcardRuleLimit - 1) + "x";
  EXPECT_EQ(file.match("", last, false), IgnoreMatch::kIgnore);
  EXPECT_EQ(file.match("", "latex", false), IgnoreMatch::kNone);
  EXPECT_EQ(file.match("", "n99999", false), IgnoreMatch::kIgnore);
  EXPECT_EQ(file.match("", "a.late", false), IgnoreMatch::kIgnore);
  EXPECT_EQ(IgnoreFile::parse("a?\n").dropped_rules(), 0u);
}

TEST(GitConfigTest, FindsCoreExcludesFile) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[CORE]\nEXCLUDESFILE=/a/b ; comment\n", "/a/b"},
      {"[core] excludesfile = \"/with space/x\" # c\n", "/with space/x"},
      {"[core]\nexcludesfile = /first\n[user]\nname = x\n[core]\nexcludesfile = /second\n",
       "/second"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[other]\nexcludesfile = /no\n", std::nullopt},
      {"[core]\n\tbare\n\texcludesfile = a\\\"b\\\\c\n", "a\"b\\c"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(excludes_file_setting(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kavro::tools
