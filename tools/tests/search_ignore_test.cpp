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
