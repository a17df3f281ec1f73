// The line search under the grep and definition tools: line rules, encodings, block
// boundaries, the whole-buffer fast path against the per-line path, and bounded matching.
#include "search_grep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "kavro/support/unique_fd.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::tools {
namespace {

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

class Collect final : public LineSink {
 public:
  explicit Collect(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool on_line(std::uint64_t n, std::string_view line) override {
    lines.emplace_back(n, std::string(line));
    return lines.size() < limit_;
  }
  bool on_undecided(std::uint64_t n) override {
    undecided.push_back(n);
    return true;
  }
  Lines lines;
  std::vector<std::uint64_t> undecided;

 private:
  std::size_t limit_;
};

LineRegex compile(std::string_view pattern) {
  auto regex = LineRegex::compile(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << (regex ? "" : regex.error());
  return std::move(*regex);
}

Lines search(std::string_view pattern, std::string_view content) {
  const auto regex = compile(pattern);
  LineSearcher searcher(regex);
  Collect sink;
  searcher.search_bytes(content, sink);
  return sink.lines;
}

Lines search_by_line(const LineRegex& regex, std::string_view content) {
  LineSearcher searcher(regex);
  Collect sink;
  searcher.search_bytes_by_line(content, sink);
  return sink.lines;
}

TEST(LineSearchTest, LineRules) {
  // Lines end at "\n" only; the line is matched without it; "^" and "$" are the line's edges;
  // "." never crosses a line; a trailing "\n" adds no empty last line.
  EXPECT_EQ(search("b", "a\nb\r\nc\nb"), (Lines{{2, "b\r"}, {4, "b"}}));
  EXPECT_EQ(search("^b", "ab\nb"), (Lines{{2, "b"}}));
  EXPECT_EQ(search("a$", "a\nba\nab"), (Lines{{1, "a"}, {2, "ba"}}));
  EXPECT_EQ(search("a$", "a\r\n"), Lines{});  // "\r" stays part of the line
  EXPECT_EQ(search("a.b", "a\nb"), Lines{});
  EXPECT_EQ(search("a\\sb", "a\nb"), Lines{});
  EXPECT_EQ(search("a[^x]b", "a\nb"), Lines{});
  EXPECT_EQ(search("^$", "a\n\nb\n"), (Lines{{2, ""}}));
  EXPECT_EQ(search("", "x\ny\n"), (Lines{{1, "x"}, {2, "y"}}));
  EXPECT_EQ(search("", ""), Lines{});
  EXPECT_EQ(search("x", "x x x"), (Lines{{1, "x x x"}}));  // one report per line
  // NUL bytes are searched like any other; invalid UTF-8 never matches but does not hide
  // the rest of the line.
  EXPECT_EQ(search("bin", std::string_view("\0bin\0", 5)), (Lines{{1, std::string("\0bin\0", 5)}}));
  EXPECT_EQ(search("ok", "x\xff\xfeok\n"), (Lines{{1, "x\xff\xfeok"}}));
  EXPECT_EQ(search("\\bok", "\xc3ok"), (Lines{{1, "\xc3ok"}}));
  // Unicode-aware classes and case-sensitive matching.
  EXPECT_EQ(search("\\w+é", "café\n"), (Lines{{1, "café"}}));
  EXPECT_EQ(search("Foo", "foo\nFoo"), (Lines{{2, "Foo"}}));
}

TEST(LineSearchTest, ByteOrderMarks) {
  // A UTF-8 mark is dropped, so "^" sees the first character.
  EXPECT_EQ(search("^fn",
                   "\xEF\xBB\xBF"
                   "fn main\n"),
            (Lines{{1, "fn main"}}));
  // UTF-16 in either byte order is searched as UTF-8 text.
  std::string le = "\xFF\xFE";
  std::string be = "\xFE\xFF";
  for (const char16_t c : std::u16string(u"x\nfn é\n")) {
    le += static_cast<char>(c & 0xff);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xff);
  }
  EXPECT_EQ(search("^fn é$", le), (Lines{{2, "fn é"}}));
  EXPECT_EQ(search("^fn é$", be), (Lines{{2, "fn é"}}));
  // A lone surrogate and an odd last byte become U+FFFD.
  EXPECT_EQ(utf16_to_utf8(std::string_view("a\0\x00\xD8"
                                           "b\0",
                                           6),
                          false),
            "a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8(std::string_view("\xD8\x3D\xDE\x00", 4), true), "\U0001F600");
  EXPECT_EQ(utf16_to_utf8(std::string_view("a\0z", 3), false), "a\uFFFD");
}

TEST(LineSearchTest, MatchLineText) {
  std::string out;
  append_match_line(out, "src/main.rs", 3, "  fn main() {   \r");
  EXPECT_EQ(out, "src/main.rs:3:  fn main() {");
  out.clear();
  append_match_line(out, "a", 1, "bad \xff byte\xe2\x80\x83");  // trailing EM SPACE dropped
  EXPECT_EQ(out, "a:1:bad \uFFFD byte");
}

TEST(LineSearchTest, CompileErrorsAreReported) {
  const auto regex = LineRegex::compile("(");
  ASSERT_FALSE(regex.has_value());
  EXPECT_EQ(regex.error(), "missing closing parenthesis at offset 1");
  EXPECT_FALSE(LineRegex::compile("a{2,1}").has_value());
}

// What would make a backtracking search scan a line from every place in it, or recurse, is
// refused with where it is; look-behind, atomic groups, possessive repeats and verbs stay.
TEST(LineSearchTest, ConstructsOfUnboundedCostAreRefused) {
  struct Case {
    std::string_view pattern;
    std::string_view error;  // empty: compiles
  };
  const Case cases[] = {
      {"(\\w+)\\s+\\1\\b", "back references are not supported at offset 8"},
      {"(?<w>a)\\k<w>", "back references are not supported at offset 7"},
      {"(a)\\g{-1}", "back references are not supported at offset 3"},
      {"(?P<w>a)(?P=w)", "back references are not supported at offset 8"},
      {"(?=\\w+\\d)", "look-ahead assertions are not supported at offset 0"},
      {"foo(?!bar)", "look-ahead assertions are not supported at offset 3"},
      {"(*pla:a)b", "look-ahead assertions are not supported at offset 0"},
      {"(*negative_lookahead:a)b", "look-ahead assertions are not supported at offset 0"},
      {"(?(?=a)ab|c)", "look-ahead assertions are not supported at offset 2"},
      {"(?<=(?=a)a)b", "look-ahead assertions are not supported at offset 4"},
      {"(?R)?x", "recursion and subroutine calls are not supported at offset 0"},
      {"x(?1)(y)", "recursion and subroutine calls are not supported at offset 1"},
      {"(y)(?-1)", "recursion and subroutine calls are not supported at offset 3"},
      {"(?+1)(y)", "recursion and subroutine calls are not supported at offset 0"},
      {"(?<n>a)(?&n)", "recursion and subroutine calls are not supported at offset 7"},
      {"(?P<n>a)(?P>n)", "recursion and subroutine calls are not supported at offset 8"},
      {"(a)\\g<1>", "recursion and subroutine calls are not supported at offset 3"},
      // Look-alikes that are not those constructs.
      {"[(?=]\\Q(?R)\\E", ""},
      {"(?-i)a(?i:b)", ""},
      {"(?<=ab)c(?<!x)", ""},
      {"(?>a+)b++(*COMMIT)c", ""},
      {"(?(1)a|b)(c)", "back references are not supported at offset 0"},  // what a group took
      {"(?x) ( a ) \\1", "back references are not supported at offset 11"},
      {"(?*a)b", "look-ahead assertions are not supported at offset 0"},
      {"a(*nla:b)", "look-ahead assertions are not supported at offset 1"},
      {"(*napla:a)b", "look-ahead assertions are not supported at offset 0"},
      {"(a)\\g'1'", "recursion and subroutine calls are not supported at offset 3"},
      {"(?(R)a|b)", "recursion and subroutine calls are not supported at offset 0"},
      // Octal escapes, not references.
      {"[\\1]\\12", ""},
      {"\\Q\\1(?=\\E", ""},
  };
  // Large patterns are taken as PCRE2 takes them: finding what to refuse costs no compile of
  // a larger form.
  std::string literal(8200, 'a');
  for (std::size_t k = 0; k < literal.size(); k += 7) literal[k] = static_cast<char>('b' + k % 20);
  std::string words;
  for (int k = 0; k < 1600; ++k) words += fmt::format("{}word{}", k == 0 ? "" : "|", k);
  EXPECT_TRUE(LineRegex::compile(literal).has_value());
  EXPECT_TRUE(LineRegex::compile(words).has_value());
  for (const auto& c : cases) {
    const auto regex = LineRegex::compile(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(regex.has_value()) << c.pattern << ": " << (regex ? "" : regex.error());
    } else {
      ASSERT_FALSE(regex.has_value()) << c.pattern;
      EXPECT_EQ(regex.error(), c.error) << c.pattern;
    }
  }
}

TEST(LineSearchTest, WholeBufferFormKeepsLineBreaksOut) {
  struct Case {
    std::string_view pattern;
    std::optional<std::string_view> form;
  };
  const Case cases[] = {
      {"fn main", "fn main"},
      {"\\bfoo\\(\\d+\\)", "\\bfoo\\(\\d+\\)"},
      {"^a.*b$", "^a.*b$"},
      {"a\\s+b", "a(?:(?!\\n)\\s)+b"},
      {"[^x]", "(?:(?!\\n)[^x])"},
      {"[a-z]", "[a-z]"},
      {"[\\x00-z]", "(?:(?!\\n)[\\x{0}-z])"},
      {"[]a]", "[\\]a]"},
      {"[[:space:]]", "(?:(?!\\n)[[:space:]])"},
      {"\\x{a}", std::nullopt},
      {"\\x{9}", "\\x{9}"},
      {"\\p{Cc}", "(?:(?!\\n)\\p{Cc})"},
      {"(?:a|b)(?<n>c)", "(?:a|b)(?<n>c)"},
      {"(?=a)", std::nullopt},
      {"(?<=a)b", std::nullopt},
      {"(?s).", std::nullopt},
      {"(*CR)a", std::nullopt},
      {"a\\z", std::nullopt},
      {"\\Aa", std::nullopt},
      {"a\\n", std::nullopt},
      {"(a)\\1", std::nullopt},
      {"\\Qa.\\E", "a\\."},
      {"(?x) a b", "ab"},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto form = whole_buffer_form(c.pattern);
    if (c.form) {
      ASSERT_TRUE(form.has_value()) << c.pattern;
      EXPECT_EQ(*form, *c.form) << c.pattern;
    } else {
      EXPECT_FALSE(form.has_value()) << c.pattern;
    }
  }
}

// The texts every match holds, as "a|b", a "~" before one compared in either case.
std::optional<std::string> describe_literals(std::string_view pattern) {
  const auto literals = required_literals(read_pattern(pattern));
  if (!literals) return std::nullopt;
  std::string out;
  for (const auto& n : literals->needles) {
    if (!out.empty()) out += '|';
    if (n.caseless) out += '~';
    out += n.text;
  }
  return out;
}

TEST(LineSearchTest, RequiredLiteral) {
  struct Case {
    std::string_view pattern;
    std::optional<std::string_view> literal;
  };
  const Case cases[] = {
      {"fn main", "fn main"},
      {"\\bfn\\s+main\\b", "main"},
      {"(foo|bar)baz", "baz"},
      {"(foo|bar)\\d", "foo|bar"},
      {"ab+c", "ab"},
      {"a{2}bc", "aabc"},
      {"x{0,3}yz", "yz"},
      {"ab?c", "a"},
      {"a\\.b\\(", "a.b("},
      {"[abc]def", "def"},
      {"(?i:abc)de", "~abc"},
      {"é+x", "é"},
      {"foo|bar", "foo|bar"},
      {"(?i)abc", "~abc"},
      // The Kelvin sign and the long s are "k" and "s" under (?i): no byte scan finds them.
      {"(?i)kavro", "~avro"},
      {"(?i)Élève", "~lÈve|~lève"},
      {"(?i)straße", "~traße|~traẞe"},
      {"(?i)maße", "~maße|~maẞe"},
      {"(?x)a b # c", "ab"},
      {"(?#c)abc", "abc"},
      {"\\x41bc", "Abc"},
      {"\\Qa.b\\E", "a.b"},
      {"a{,3}", "a{,3}"},
      {"[0-9]{4}-[0-9]{2}", "-"},
      {".*", std::nullopt},
      {"foo|", std::nullopt},
      {"foo|.", std::nullopt},
      {"(?:(*ACCEPT))foo", std::nullopt},
      {"(?<=abc)d", "d"},
  };
  for (const auto& c : cases) {
    const auto literal = describe_literals(c.pattern);
    if (c.literal) {
      ASSERT_TRUE(literal.has_value()) << c.pattern;
      EXPECT_EQ(*literal, *c.literal) << c.pattern;
    } else {
      EXPECT_FALSE(literal.has_value()) << c.pattern << " -> " << literal.value_or("");
    }
  }
}

// A case-insensitive text past ASCII is looked for in every form the engines pair with it,
// including those that case mappings reach only the other way round.
TEST(LineSearchTest, CaseInsensitiveTextsAreFoundInEveryForm) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"(?i)maße",
       {"MA\xe1\xba\x9e"
        "E",
        "ma\xc3\x9f"
        "e",
        "Ma\xc3\x9f"
        "E",
        "masse"}},
      {"(?i)\xce\xb1\xcf\x82", {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83", "\xce\xb1\xcf\x82"}},
      {"(?i)\xc2\xb5m", {"\xce\x9cm", "\xce\xbcM", "\xc2\xb5m"}},
      {"(?i)\xc7\x86"
       "a",
       {"\xc7\x84"
        "A",
        "\xc7\x85"
        "a",
        "\xc7\x86"
        "a"}},
      {"(?i)\xcf\x91x", {"\xce\x98x", "\xce\xb8X", "\xcf\x91x"}},
      {"(?i)\xc3\xa9l\xc3\xa8ve", {"\xc3\x89L\xc3\x88VE", "\xc3\xa9l\xc3\xa8ve", "eleve"}},
  };
  for (const auto& [pattern, lines] : cases) {
    const auto regex = compile(pattern);
    std::string content;
    for (const auto line : lines) content += std::string(line) + "\n";
    Collect found;
    LineSearcher searcher(regex);
    searcher.search_bytes(content, found);
    Lines expected;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      LineSearcher alone(regex);
      if (alone.backtracking_matches_line(lines[k]).value_or(false)) {
        expected.emplace_back(k + 1, std::string(lines[k]));
      }
    }
    EXPECT_EQ(found.lines, expected) << pattern;
    EXPECT_GE(expected.size(), 2u) << pattern;
  }
}

// The fast paths (a literal to find candidate lines, or the whole-buffer form) must find
// exactly what matching line by line finds.
TEST(LineSearchTest, FastPathsAgreeWithLineByLine) {
  std::vector<std::string_view> patterns = {
      "a",      "ab",      "^a",           "b$",     "^$",        "",      "a.b",      "a\\s*b",
      "\\s",    "\\S+$",   "[^a]",         "[^a]+b", "\\bab\\b",  "\\Bb",  "a|^b",     "x*",
      "\\W",    "\\D+",    "[[:space:]]b", "\\x{d}", "a\\s+$",    "é",     "\\w+",     "(?:a|b)+c",
      "(?i)AB", "\\h+",    "\\v",          "\\N+$",  "ab\\s",     "\\sab", "(?<=a)bc", "bc(?<!a)",
      "ab\\z",  "(?>a+)b", "\\Aab",        "ba+",    "[^x]ab[^x]"};
  // Plain texts that no line can hold, and a verb that ends the match before the text.
  patterns.insert(patterns.end(), {"a\nb", "\n\n", "b\n", "(?:(*ACCEPT))ab"});
  const std::string alphabet[] = {"a", "b", "c", " ", "\t", "\n", "\r", "é", "x", "\xff", "\n\n"};
  std::mt19937 rng(7);
  std::vector<std::string> contents = {"", "\n", "a", "a\n", "\na\n", "ab\r\n", "ab\nab"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) text += alphabet[rng() % 11];
    contents.push_back(text);
  }
  for (const auto pattern : patterns) {
    const auto regex = compile(pattern);
    LineSearcher searcher(regex);
    for (const auto& content : contents) {
      Collect fast;
      searcher.search_bytes(content, fast);
      EXPECT_EQ(fast.lines, search_by_line(regex, content))
          << "pattern " << pattern << " content " << testing::PrintToString(content);
    }
  }
}

TEST(LineSearchTest, FilesAcrossBlockBoundariesAndVeryLongLines) {
  testsupport::TempDir dir;
  // Lines of varying length spanning several 1 MiB blocks, one line longer than a block,
  // and a last line without "\n".
  std::string content;
  std::mt19937 rng(3);
  for (int i = 0; i < 60000; ++i) {
    content += std::string(rng() % 70, 'x');
    content += (i % 997 == 0) ? "needle" : "hay";
    content += '\n';
    if (i == 30000) content += std::string(3 * 1024 * 1024, 'y') + "needle\n";
  }
  content += "last needle";
  const auto path = dir.path() / "big.txt";
  testsupport::write_file(path, content);
  for (const auto pattern : {"needle", "needle$", "\\sneedle|^x*needle", "(?<=x)ne+dle|zzz"}) {
    const auto regex = compile(pattern);
    LineSearcher searcher(regex);
    Collect from_file;
    ASSERT_TRUE(searcher.search_file(path.c_str(), from_file));
    const auto expected = search_by_line(regex, content);
    ASSERT_EQ(from_file.lines.size(), expected.size()) << pattern;
    EXPECT_EQ(from_file.lines, expected) << pattern;
  }
  // The sink can stop a file early.
  const auto regex = compile("needle");
  LineSearcher searcher(regex);
  Collect two(2);
  ASSERT_TRUE(searcher.search_file(path.c_str(), two));
  EXPECT_EQ(two.lines.size(), 2u);
  // A file that cannot be opened reports nothing.
  Collect none;
  EXPECT_FALSE(searcher.search_file((dir.path() / "missing").c_str(), none));
  EXPECT_TRUE(none.lines.empty());
}

// Line numbers come from counting a block's "\n"s in wide steps with a scalar tail: runs of
// empty lines long enough to fill the counters, at every alignment of the tail.
TEST(LineSearchTest, LineNumbersOverLongRunsOfLines) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("\n"), 1u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  const auto regex = compile("x");
  LineSearcher searcher(regex);
  for (const std::size_t run : {0, 1, 15, 16, 17, 63, 64, 65, 63 * 64 - 1, 63 * 64, 63 * 64 + 1,
                                5000, 2 * 1024 * 1024 + 3}) {
    for (const std::string_view first : {"", "aaaaaa\n"}) {
      const std::size_t before = first.empty() ? 0 : 1;
      const std::string content =
          std::string(first) + std::string(run, '\n') + "x\n" + std::string(run, '\n') + "x";
      SCOPED_TRACE(testing::Message() << "run " << run << " first " << first.size());
      EXPECT_EQ(count_lines(content), before + 2 * run + 2);
      Collect found;
      searcher.search_bytes(content, found);
      EXPECT_EQ(found.lines, (Lines{{before + run + 1, "x"}, {before + 2 * run + 2, "x"}}));
    }
  }
}

// A file is read up to the size fstat gave when it was opened, with no read to find its end:
// what it gains after that is not searched, and one that shrinks meanwhile is searched as it
// is. A size of 0 (what files in /proc say) reads to the end.
TEST(LineSearchTest, FileChangingWhileSearchedIsReadUpToItsSizeWhenOpened) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "changing.txt";
  std::string big;
  for (int i = 0; i < 200000; ++i) big += i % 1000 == 0 ? "needle here\n" : "hay hay hay\n";
  const auto regex = compile("needle");
  struct Case {
    std::string_view name;
    std::string at_open;        // content when opened and measured
    std::string later;          // content when read
    std::optional<off_t> size;  // the size handed over, if not the one at open
    std::string searched;       // what the search must see
  };
  const std::string grown = big + "needle past the end\n";
  const Case cases[] = {
      {"grew",
       "a needle\nb needle\n",
       "a needle\nb needle\nc needle\n",
       {},
       "a needle\nb needle\n"},
      {"grew over several blocks", big, grown, {}, big},
      {"grew inside its last line", "x\nneed", "x\nneedle\n", {}, "x\nneed"},
      {"shrank", "a needle\nb needle\nc needle\n", "a needle\n", {}, "a needle\n"},
      {"shrank to nothing", big, "", {}, ""},
      {"says 0", "", "a needle\n", 0, "a needle\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testsupport::write_file(path, c.at_open);
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    testsupport::write_file(path, c.later);  // in place: the same file, not a new one
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, st.st_ino);
    LineSearcher searcher(regex);
    Collect seen;
    ASSERT_TRUE(searcher.search_open_file(
        fd.get(), static_cast<std::uint64_t>(c.size.value_or(st.st_size)), seen));
    EXPECT_EQ(seen.lines, search_by_line(regex, c.searched));
  }
}

// The test above hands the size over itself; this one goes through search_file, which must
// pass on the size its own fstat gave: the file grows as soon as its first match is reported,
// so a search that reads on to the end finds the added line, a small file included.
TEST(LineSearchTest, SearchFileReadsUpToTheSizeItsCheckSaw) {
  class GrowOnFirstMatch final : public LineSink {
   public:
    explicit GrowOnFirstMatch(std::filesystem::path path) : path_(std::move(path)) {}
    bool on_line(std::uint64_t n, std::string_view line) override {
      if (lines.empty()) std::ofstream(path_, std::ios::app) << "needle added later\n";
      lines.emplace_back(n, std::string(line));
      return true;
    }
    Lines lines;

   private:
    std::filesystem::path path_;
  };

  testsupport::TempDir dir;
  const support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::string big;
  for (int i = 0; i < 200000; ++i) big += i % 1000 == 0 ? "needle here\n" : "hay hay hay\n";
  const auto regex = compile("needle");
  for (const std::string& content : {std::string("a needle\n"), big}) {
    SCOPED_TRACE(content.size());
    testsupport::write_file(dir.path() / "growing.txt", content);
    LineSearcher searcher(regex);
    GrowOnFirstMatch sink(dir.path() / "growing.txt");
    ASSERT_TRUE(searcher.search_file(folder.get(), "growing.txt", sink));
    EXPECT_EQ(sink.lines, search_by_line(regex, content));
  }
}

TEST(LineSearchTest, PathologicalPatternReturnsPromptly) {
  // Nested quantifiers over lines that almost match: unbounded backtracking would take
  // hours. The linear matcher decides these ASCII lines, so even the lines a backtracking
  // engine gives up on are answered right.
  std::string content;
  Lines every_line;
  for (int i = 0; i < 200; ++i) {
    content += std::string(40, 'a') + "!b\n";
    every_line.emplace_back(i + 1, std::string(40, 'a') + "!b");
  }
  content += "ab\n";
  every_line.emplace_back(201, "ab");
  const auto started = std::chrono::steady_clock::now();
  for (const auto pattern : {"(a+)+b", "(a|aa)+b", "^(a|a?)+b"}) {
    EXPECT_EQ(search(pattern, content), (Lines{{201, "ab"}})) << pattern;
  }
  EXPECT_EQ(search("(?:a*)*b$", content), every_line);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kavro::tools

namespace kavro::tools {
namespace {

// A random pattern of what PCRE2 and RE2 both take, what they spell differently, and what
// only PCRE2 takes (which must leave the line to PCRE2).
std::string random_pattern(std::mt19937& rng, int depth) {
  static const char* const kAtoms[] = {"a",
                                       "b",
                                       "k",
                                       "s",
                                       " ",
                                       "!",
                                       "_",
                                       "1",
                                       "\\.",
                                       "\\t",
                                       "\\x41",
                                       "\\x{62}",
                                       ".",
                                       "\\w",
                                       "\\W",
                                       "\\d",
                                       "\\D",
                                       "\\s",
                                       "\\S",
                                       "\\h",
                                       "\\H",
                                       "\\v",
                                       "\\V",
                                       "\\N",
                                       "\\b",
                                       "\\B",
                                       "^",
                                       "$",
                                       "\\A",
                                       "\\z",
                                       "\\Z",
                                       "[ab]",
                                       "[^a]",
                                       "[a-c]",
                                       "[]a]",
                                       "[^]a]",
                                       "[[:alpha:]]",
                                       "[[:space:]]",
                                       "[[:punct:]]",
                                       "[[:word:]]",
                                       "[[:upper:]]",
                                       "[^[:lower:]]",
                                       "[\\s!]",
                                       "[\\d\\w]",
                                       "[\\h]",
                                       "[\\v]",
                                       "[\\S]",
                                       "\\Qa.b\\E",
                                       "\\p{L}",
                                       "\\pN",
                                       "\\p{Greek}",
                                       "\\p{Xan}",
                                       "\\C",
                                       "\\x{212a}",
                                       "\\x{17f}",
                                       "\\R",
                                       "\\X",
                                       "[\\b]",
                                       "\\e",
                                       "\\cA",
                                       "\\0",
                                       "\xc3\xa9",
                                       "[\xc3\xa0-\xc3\xbf]",
                                       "[^\xc3\xa9]",
                                       "\\x{3000}",
                                       "\\x{a0}",
                                       "\xe4\xb8\xad",
                                       "[\\x{2000}-\\x{200a}]",
                                       "ab",
                                       "kab",
                                       "\xc3\xa9" "b",
                                       "a\xc3\x9f",
                                       "[0-9]-",
                                       "(?<n>a)"};
  static const char* const kQuantifiers[] = {"",      "",     "",     "*",  "+",  "?", "{2}",
                                             "{1,3}", "{2,}", "{,3}", "*?", "+?", "??"};
  std::string out;
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    std::string atom;
    const unsigned kind = rng() % 10;
    if (depth > 0 && kind < 2) {
      static const char* const kOpen[] = {"(", "(?:", "(?i)", "(?i:", "(?s)", "(?m)", "(?-i:"};
      const std::string open = kOpen[rng() % std::size(kOpen)];
      atom = open + random_pattern(rng, depth - 1);
      if (rng() % 3 == 0) atom += "|" + random_pattern(rng, depth - 1);
      if (open.back() != ')') atom += ")";
    } else {
      atom = kAtoms[rng() % std::size(kAtoms)];
    }
    out += atom + kQuantifiers[rng() % std::size(kQuantifiers)];
  }
  return out;
}

// The linear matcher decides lines as the backtracking engine does, for every pattern it takes
// (ASCII lines, and lines of other valid UTF-8 where the pattern has a form for them); a
// pattern or line it does not take is left to the backtracking engine.
TEST(LineSearchTest, LinearMatcherAgreesWithBacktrackingOnAsciiLines) {
  // KAVRO_SEARCH_SEED draws other patterns and lines, for runs by hand.
  const char* seed = std::getenv("KAVRO_SEARCH_SEED");
  std::mt19937 rng(seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 29);
  const std::string_view ascii[] = {"a", "b", "k", "K",  "s",    "S",  "A",  "B", " ", "_",
                                    "!", ".", "1", "\t", "\x0b", "\f", "\r", "{", "}", ","};
  // The last is no UTF-8: PCRE2 alone decides such lines.
  const std::string_view other[] = {
      "\xc3\xa9",     "\xe4\xb8\xad", "\xc2\xa0", "\xe3\x80\x80",     "\xe2\x80\xa8",
      "\xe2\x84\xaa", "\xc5\xbf",     "\xcc\x81", "\xf0\x9f\x98\x80", "\xd9\xa3",
      "\xe1\xa0\x8e", "\xc2\x85",     "\xc3\x9f",       "\xe1\xba\x9e", "\xc3\x89",
      "\xff"};
  std::vector<std::string> lines = {"", "a", "ab", "k", "K", "s", "a.b", "\x0b", "{,3}"};
  for (int i = 0; i < 300; ++i) {
    std::string line;
    for (int k = 0, n = static_cast<int>(rng() % 12); k < n; ++k) {
      line += i % 3 == 0 && rng() % 3 == 0 ? other[rng() % std::size(other)]
                                           : ascii[rng() % std::size(ascii)];
    }
    lines.push_back(line);
  }
  // A byte past ASCII early in a long line, after which the line is plain ASCII.
  lines.push_back("\xc3\xa9" + std::string(3000, 'a') + " b.");
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  bool some_linear = false;
  for (int p = 0; p < 1500; ++p) {
    const std::string pattern = random_pattern(rng, 2);
    auto regex = LineRegex::compile(pattern);
    if (!regex) continue;
    some_linear |= LinearRegex::compile(pattern) != nullptr;
    LineSearcher searcher(*regex);
    LineSearcher alone(*regex);
    for (const auto& line : lines) {
      auto backtracking = alone.backtracking_matches_line(line);
      if (!backtracking) continue;  // it ran out of steps: the linear answer is the only one
      bool got = searcher.matches_line(line);
      if (got != *backtracking) {
        // Where both are PCRE2's, a searcher whose reserve for lines that need many steps ran
        // out can differ from one whose reserve is whole: ask two fresh ones.
        LineSearcher fresh(*regex);
        LineSearcher fresh_alone(*regex);
        backtracking = fresh_alone.backtracking_matches_line(line);
        if (!backtracking) continue;
        got = fresh.matches_line(line);
      }
      ASSERT_EQ(got, *backtracking)
          << "pattern " << testing::PrintToString(pattern) << " line "
          << testing::PrintToString(line) << " linear form "
          << testing::PrintToString(linear_form(pattern).value_or("(none)"));
    }
    // The same lines searched as one text, where runs of lines go to the linear matcher at
    // once and texts are found first: each line is reported as a match, or as undecided, just
    // as it is decided alone.
    Collect whole;
    LineSearcher together(*regex);
    together.search_bytes(joined, whole);
    std::vector<std::uint64_t> matched;
    for (const auto& [number, text] : whole.lines) matched.push_back(number);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto number = static_cast<std::uint64_t>(k + 1);
      if (std::ranges::find(whole.undecided, number) != whole.undecided.end()) continue;
      // PCRE2 alone, with no text looked for first and no linear matcher.
      LineSearcher alone(*regex);
      const auto backtracking = alone.backtracking_matches_line(lines[k]);
      if (!backtracking) continue;
      ASSERT_EQ(std::ranges::find(matched, number) != matched.end(), *backtracking)
          << "pattern " << testing::PrintToString(pattern) << " line "
          << testing::PrintToString(lines[k]);
    }
  }
  EXPECT_TRUE(some_linear);
}

// What the backtracking engine spends is bounded by the text it is given, counted by the search
// itself: its own step limit restarts at every start, so a pattern that scans the rest of the
// line from each start would cost the square of the line. A line that needs more is told as
// undecided, never as not matching, and lines after it are decided as usual.
TEST(LineSearchTest, BacktrackingShareIsBoundedAndWhatItCannotDecideIsTold) {
  std::string hex;
  for (int k = 0; k < 64 * 1024; ++k) hex += "0123456789abcdef"[k % 16];
  const std::string digits(64 * 1024, '7');
  // Look-behind keeps the patterns from the linear matcher, and invalid bytes keep lines from
  // it: the backtracking engine decides every line here.
  const std::string content =
      "\xff"
      "a1x\n\"" +
      hex +
      "\"\n\xff"
      "b22x\n" +
      digits +
      "\xffx\nc\xff"
      "a7x\n";
  struct Case {
    std::string_view pattern;
    std::vector<std::uint64_t> lines;
    std::vector<std::uint64_t> undecided;
  };
  const Case cases[] = {
      // From each "a" of the hex line, a lazy step at a time to its end.
      {"(?<=a)\\w*?$", {1, 5}, {2}},
      // From each digit of the long line, a possessive scan to the byte before the "x" it needs.
      {"(?<=[\\w\"])\\d+x", {1, 3, 5}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto regex = compile(c.pattern);
    LineSearcher searcher(regex);
    Collect found;
    searcher.search_bytes(content, found);
    std::vector<std::uint64_t> lines;
    for (const auto& [number, text] : found.lines) lines.push_back(number);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(found.undecided, c.undecided);
    // The work is a small multiple of the text, however the pattern scans it.
    EXPECT_LE(searcher.backtracking_work(), 32 * content.size() + 5 * 256);
    EXPECT_GT(searcher.backtracking_work(), 0u);
  }
}

// What the linear form rewrites, and what it leaves to PCRE2.
TEST(LineSearchTest, LinearForms) {
  struct Case {
    std::string_view pattern;
    std::optional<std::string_view> form;
  };
  const Case cases[] = {
      {"fn\\s+main\\b", "fn[\\t\\n\\x0B\\f\\r ]+main\\b"},
      {"[\\s\\d]\\S\\h\\N\\Z", "[\\t\\n\\x0B\\f\\r \\d][^\\t\\n\\x0B\\f\\r ][\\t ][^\\n]\\z"},
      {"\\Q\\s[\\E\\s", "\\\\s\\[[\\t\\n\\x0B\\f\\r ]"},
      {"[]\\s]", "[\\]\\t\\n\\x0B\\f\\r ]"},
      {"[[:alpha:]\\s]", "[[:alpha:]\\t\\n\\x0B\\f\\r ]"},
      {"(*UCP)a", std::nullopt},
      {"[\\S]", std::nullopt},
      {"[a", std::nullopt},
      // The engines pair the same characters under (?i), but not the same properties.
      {"(?i)\\x{212a}", "(?i)\xe2\x84\xaa"},
      {"(?i)\\p{Lu}", std::nullopt},
      {"(?i)[[:upper:]]", std::nullopt},
      {"(?m)^a$", "(?m)^a$"},
      {"\xc3\xa9+", "\xc3\xa9+"},
  };
  // For lines of other UTF-8: classes spelled as PCRE2 has them, and what RE2 cannot mean
  // there left to PCRE2.
  EXPECT_EQ(linear_form("a\\h[^\\v]", LinearText::kUnicodeLine),
            "a[\\x{9}\\x{20}\\x{a0}\\x{1680}\\x{180e}\\x{2000}-\\x{200a}\\x{202f}\\x{205f}"
            "\\x{3000}][^\\x{a}-\\x{d}\\x{85}\\x{2028}-\\x{2029}]");
  for (const auto pattern : {"\\w+", "[[:space:]x]", "\\pL", "(?i)a\xc3\xa9", "\\d", "(?<n>a)"}) {
    EXPECT_TRUE(linear_form(pattern, LinearText::kUnicodeLine).has_value()) << pattern;
  }
  for (const auto pattern : {"\\bfoo", "\\X", "(?i)\\w", "(?i)[[:alpha:]]", "[\\w-]", "\\p{Greek}",
                             "(?<=a)b", "a++", "(?>a)"}) {
    EXPECT_FALSE(linear_form(pattern, LinearText::kUnicodeLine).has_value()) << pattern;
  }
  // Runs of lines: the lines' anchors stand for the subject's, and a pattern that sets the
  // multi-line option itself, either way, gets no form.
  EXPECT_EQ(linear_form("\\Aa|b\\z|c\\Z", LinearText::kAsciiRun), "(?m)^a|b$|c$");
  EXPECT_EQ(linear_form("\\Aa\\z", LinearText::kAsciiLine), "\\Aa\\z");
  for (const auto pattern : {"(?m)^a", "(?-m)a$", "(?m:a)"}) {
    EXPECT_FALSE(linear_form(pattern, LinearText::kAsciiRun).has_value()) << pattern;
    EXPECT_FALSE(linear_form(pattern, LinearText::kUnicodeRun).has_value()) << pattern;
  }
  for (const auto& c : cases) {
    const auto form = linear_form(c.pattern);
    if (c.form) {
      ASSERT_TRUE(form.has_value()) << c.pattern;
      EXPECT_EQ(*form, *c.form) << c.pattern;
    } else {
      EXPECT_FALSE(form.has_value()) << c.pattern << " -> " << form.value_or("");
    }
  }
}

}  // namespace
}  // namespace kavro::tools
