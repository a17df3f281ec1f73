// Ignore-file patterns and rules as git reads them, and the one git setting the walk reads.
#include "search_ignore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "search_git.hpp"

// The blocks this test program takes while a test records them, each with the bytes asked for,
// so that a test can say which blocks a parse left behind and what glibc gave for each: what
// it gives for a request depends on what earlier tests freed, so totals measured across
// blocks do not repeat from one order of the tests to another.
namespace {
struct Block {
  void* p;
  std::size_t asked;
};
constexpr std::size_t kMaxRecorded = 1 << 14;
Block g_blocks[kMaxRecorded];  // a fixed array: recording must not allocate
std::size_t g_recorded = 0;    // the tests that record run on one thread
bool g_recording = false;
bool g_overflow = false;
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_recording) {
    if (g_recorded < kMaxRecorded) {
      g_blocks[g_recorded++] = {p, size};
    } else {
      g_overflow = true;
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_recording) {
    for (std::size_t i = g_recorded; i-- > 0;) {
      if (g_blocks[i].p == p) {
        g_blocks[i] = g_blocks[--g_recorded];
        break;
      }
    }
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kavro::tools {
namespace {

// Under the sanitizers the allocator is theirs, and its usable size is the size asked for.
bool live_heap_counted() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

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
      // As git's matcher reads them (the walk's tests ask git itself).
      {"[z-a]*", "zzz", true},  // the character before "-" is a member first
      {"[z-a]*", "mmm", false},
      {"[!c-a]x", "cx", false},
      {"[a-c]", "c", true},      // a range met at its upper end
      {"s**/a", "s/q/a", true},  // "**" right after the plain head spans folders
      {"s**/a", "sub/x/a", true},
      {"s**/a", "sxa", false},
      {"**\\/a", "a", false},  // no folder at all only before a plain "/"
      {"**\\/a", "x/y/a", true},
      {"[[:space:]]", "\v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnorePattern(c.pattern).matches(c.text), c.expected)
        << c.pattern << " vs " << c.text;
  }
}

// The fast run turns texts away by what they lack and keeps only the positions that can still
// reach the end; on random patterns and texts it must answer as the plain run of the plain
// form, which keeps every position. Patterns are drawn from pieces that meet each turn-away
// and each written-shorter run, and repeated into codes long enough to keep their needs, both
// alone and as the anchored rule of a file.
TEST(IgnorePatternTest, FastMatchingAnswersAsThePlainWay) {
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           "ab",
                                           "/",
                                           "\xC3\xA9",
                                           "\xEF\xBF\xBD",
                                           "\xFF",
                                           "?",
                                           "*",
                                           "*?",
                                           "?*",
                                           "**",
                                           "**/",
                                           "/**/",
                                           "/**",
                                           "\\/",
                                           "**\\/",
                                           "[a-c]",
                                           "[!b]",
                                           "[z-a]",
                                           "[c-a]",
                                           "[[:alpha:]]",
                                           "[\xC3\xA9-\xC3\xBC]",
                                           "\\*",
                                           "[!q]*",
                                           "*?*?",
                                           "**/**/",
                                           "a/",
                                           "[\xFF]"};
  const std::vector<std::string> letters = {"a",    "b", "c", "/", "\xC3\xA9", "\xEF\xBF\xBD",
                                            "\xFF", "z", "q", "*"};
  std::mt19937 rng(20240601);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::size_t checked = 0;
  std::size_t matched = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string pattern;
    for (std::size_t k = 0, n = 1 + pick(6); k < n; ++k) {
      std::string piece = pieces[pick(pieces.size())];
      // Now and then a piece many times over, so that the code is long.
      const std::size_t times = pick(8) == 0 ? 10 + pick(40) : 1;
      for (std::size_t t = 0; t < times; ++t) pattern += piece;
    }
    if (pattern.ends_with('/') || pattern.starts_with('/')) continue;
    const IgnorePattern fast(pattern);
    const auto file = IgnoreFile::parse("/" + pattern + "\n");
    for (int t = 0; t < 40; ++t) {
      std::string text;
      const std::size_t size = pick(4) == 0 ? pick(120) : pick(12);
      for (std::size_t k = 0; k < size; ++k) text += letters[pick(letters.size())];
      // Texts cut out of the pattern itself meet its plain runs.
      if (t % 4 == 0) {
        const std::size_t from = pick(pattern.size());
        text = pattern.substr(from, pick(pattern.size() - from + 1));
        std::erase_if(text, [](char c) { return c == '*' || c == '?' || c == '[' || c == ']'; });
      }
      if (text.starts_with('/') || text.ends_with('/') || text.find("//") != std::string::npos) {
        continue;
      }
      const bool expected = IgnorePattern::matches_plainly(pattern, text);
      ASSERT_EQ(fast.matches(text), expected) << pattern << " vs " << text;
      const auto slash = text.rfind('/');
      const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
      ASSERT_EQ(file.match(text, name, false) == IgnoreMatch::kIgnore, expected)
          << "/" << pattern << " vs " << text;
      ++checked;
      matched += expected ? 1 : 0;
    }
  }
  // The draws must meet both answers often.
  EXPECT_GT(matched, checked / 50);
  EXPECT_GT(checked - matched, checked / 50);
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
      // A wildcard rule for folders only, over a file and a folder.
      {"f?o/\n", "foo", false, M::kNone},
      {"f?o/\n", "foo", true, M::kIgnore},
      {"foo\n!f[o]o/\n", "foo", false, M::kIgnore},
      {"foo\n!f[o]o/\n", "foo", true, M::kWhitelist},
      {"a/b*/\n", "a/bc", false, M::kNone},
      {"a/b*/\n", "a/bc", true, M::kIgnore},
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
      // Quoted and non-ASCII literals are names too, and are filed beside plain ones whichever
      // comes first.
      {"foo\n!\\foo\n", "foo", false, M::kWhitelist},
      {"!\\foo\nfoo\n", "foo", false, M::kIgnore},
      {"*.c\n!*\\.c\n", "a.c", false, M::kWhitelist},
      {"*.c\n!*\\.c\n", "a.c", true, M::kWhitelist},  // a folder too
      {"!*\\.c\n*.c\n", "a.c", true, M::kIgnore},
      {"/a/b\n!/a/\\b\n", "a/b", false, M::kWhitelist},
      {"\\*x\n", "*x", false, M::kIgnore},
      {"\\*x\n", "ax", false, M::kNone},
      {"caf\xC3\xA9\n!*\xC3\xA9\n", "caf\xC3\xA9", false, M::kWhitelist},
      // Keys of nine bytes, one more than a word, that differ in a single byte, the fifth or the
      // last (the ones a word's worth of the key leaves out): each is a rule of its own, and a
      // third such key is none.
      {"test1.txt\ntest2.txt\n", "test1.txt", false, M::kIgnore},
      {"test1.txt\ntest2.txt\n", "test2.txt", false, M::kIgnore},
      {"test1.txt\ntest2.txt\n", "test3.txt", false, M::kNone},
      {"notes.md1\nnotes.md2\n", "notes.md1", false, M::kIgnore},
      {"notes.md1\nnotes.md2\n", "notes.md2", false, M::kIgnore},
      {"notes.md1\nnotes.md2\n", "notes.md3", false, M::kNone},
      {"/abc/1.txt\n/abc/2.txt\n", "abc/2.txt", false, M::kIgnore},
      {"/abc/1.txt\n/abc/2.txt\n", "abc/3.txt", false, M::kNone},
      {"*.bak1.old\n*.bak2.old\n", "x.bak2.old", false, M::kIgnore},
      {"*.bak1.old\n*.bak2.old\n", "x.bak3.old", false, M::kNone},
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

// Tables grow as they fill, each growth moving every key: whether a file is all new names or a
// few names repeated, every rule must still be found with its last verdict.
TEST(IgnoreFileTest, FindsEveryRuleOfLargeFilesWithAndWithoutRepeats) {
  constexpr int kNames = 30'000;
  std::string text;
  for (int i = 0; i < kNames; ++i) text += "n" + std::to_string(i) + "\n";
  for (int i = 0; i < kNames; i += 3) text += "!n" + std::to_string(i) + "\n";
  for (int i = 0; i < 200'000; ++i) text += i % 2 == 0 ? "same\n" : "!same\n";
  for (int i = 0; i < kNames; ++i) text += "*.s" + std::to_string(i) + "\n";
  // In a large table a plain rule is filed a little after the quoted one that follows it: the
  // later rule must still win, for files and for folders alike.
  text += "*.c\n!*\\.c\n";
  for (int i = 0; i < kNames; ++i) text += "d/p" + std::to_string(i) + "\n";
  const auto file = IgnoreFile::parse(text);
  EXPECT_EQ(file.match("a.c", "a.c", false), IgnoreMatch::kWhitelist);
  EXPECT_EQ(file.match("a.c", "a.c", true), IgnoreMatch::kWhitelist);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i);
    const auto expected = i % 3 == 0 ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
    ASSERT_EQ(file.match(name, name, false), expected) << name;
    const std::string suffixed = "x.s" + std::to_string(i);
    ASSERT_EQ(file.match(suffixed, suffixed, false), IgnoreMatch::kIgnore) << suffixed;
    const std::string path = "d/p" + std::to_string(i);
    ASSERT_EQ(file.match(path, path.substr(2), false), IgnoreMatch::kIgnore) << path;
  }
  EXPECT_EQ(file.match("same", "same", false), IgnoreMatch::kWhitelist);
  EXPECT_EQ(file.match("n", "n", false), IgnoreMatch::kNone);
  EXPECT_EQ(file.match("d/p", "p", false), IgnoreMatch::kNone);
}

// What glibc's chunk header says of a block: its size, and whether it was mapped on its own.
struct Chunk {
  std::size_t bytes;
  bool mapped;
};
Chunk chunk_of(void* p) {
  std::size_t header;
  std::memcpy(&header, static_cast<char*>(p) - sizeof header, sizeof header);
  return {header & ~std::size_t{7}, (header & 2) != 0};
}

// Whether glibc may give `chunk` for a request of `asked` bytes: the request with a word of
// header in steps of 16 (at least 32), 16 more where the rest of a free chunk was too small to
// split off, or whole pages where it mapped the block on its own (past a threshold that
// tunables and earlier frees move).
bool chunk_fits_request(Chunk chunk, std::size_t asked) {
  const std::size_t heap = std::max<std::size_t>(32, (asked + 8 + 15) / 16 * 16);
  if (chunk.mapped) return chunk.bytes == (heap + 8 + 4095) / 4096 * 4096;
  return chunk.bytes == heap || chunk.bytes == heap + 16;
}

// A parsed file is charged the heap it really holds: every block a parse leaves behind, at
// what the allocator takes for it, and nothing else. Its tables are sized by the rules it got
// and its wildcard rules by their text, so a text's comments, blank lines and length alone
// cost nothing, and a small file holds hundreds of bytes, not the kilobytes its text could
// bound.
TEST(IgnoreFileTest, HeapBytesAreWhatTheAllocatorHolds) {
  if (!live_heap_counted()) GTEST_SKIP() << "this build's allocator does not say what it holds";
  const auto names = [](std::size_t bytes, std::string_view prefix) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) out += fmt::format("{}{:x}\n", prefix, i);
    return out;
  };
  const auto rules = [](int count, std::string_view form) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format(fmt::runtime(form), i) + "\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    std::size_t most;  // what the file may hold at most
  };
  const auto wildcards = [](std::string text) {
    const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string name = "wildcard rules: " + text.substr(0, text.find('\n'));
    const std::size_t most = 640 + 9 * count + text.size();
    return Case{std::move(name), std::move(text), most};
  };
  const std::vector<Case> cases = {
      {"one name", "x00001\n", 640},
      {"one rule after a long comment", "# " + std::string(3000, '-') + "\n*.env\n", 640},
      {"1.4 KB of names", names(1400, "build-output-"), 6 * 1024},
      {"names, paths, suffixes and comments",
       names(2000, "n") + names(2000, "dir/p") + names(2000, "*.s") + names(2000, "# c"),
       40 * 1024},
      // Wildcard rules of every shape hold their text and 9 bytes a rule, in one block.
      wildcards(rules(50, "*q{}?z[a-c]*")),
      wildcards(rules(500, "a?{}x3*")),
      wildcards(rules(300, "!/d{}/**/[!a-z][[:digit:]]\\?") + rules(300, "**/x{}/**")),
      wildcards(
          rules(20, "l{}-" + std::string(3000, 'x') + "?" + std::string(2000, 'y') + "[a-z]*")),
      {"1 MiB of names", names(1024 * 1024, "n"), 5 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorded = 0;
    g_overflow = false;
    g_recording = true;
    auto file = std::make_unique<IgnoreFile>(IgnoreFile::parse(c.text));
    g_recording = false;
    ASSERT_FALSE(g_overflow) << "more blocks live at once than the test records";
    std::size_t asked = 0;
    for (std::size_t i = 0; i < g_recorded; ++i) {
      asked += heap_block_bytes(g_blocks[i].asked);
      const Chunk chunk = chunk_of(g_blocks[i].p);
      EXPECT_TRUE(chunk_fits_request(chunk, g_blocks[i].asked))
          << "a block of " << g_blocks[i].asked << " bytes took " << chunk.bytes
          << (chunk.mapped ? " mapped" : "");
    }
    const std::size_t charged = heap_block_bytes(sizeof(IgnoreFile)) + file->heap_bytes();
    EXPECT_EQ(charged, asked);
    EXPECT_LE(charged, c.most);
  }
}

// Names whose std::hash values (with the standard library's fixed seed) share the bits a table
// probes from, as a hostile ignore file would hold them: under the table's keyed hash they
// must scatter like any names.
TEST(IgnoreRuleTableTest, NamesAimedAtTheStandardHashDoNotCollide) {
  constexpr std::uint32_t kAimed = 0xFFF00;  // 12 of the 20 bits a table of 2^20 slots uses
  std::vector<std::string> names;
  for (std::uint64_t i = 0; names.size() < 512; ++i) {
    std::string name = "c" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name)&kAimed) == 0) names.push_back(std::move(name));
  }
  std::set<std::uint32_t> places;
  for (const auto& name : names) {
    EXPECT_EQ(IgnoreRuleTable::hash(name), IgnoreRuleTable::hash(name));
    places.insert(IgnoreRuleTable::hash(name) & kAimed);
  }
  // 512 names over 4,096 places fill about 482 when the hash is as good as random.
  EXPECT_GT(places.size(), 400u);
}

// A table is never full: a lookup of a key that is not there ends at a free slot, so a full
// table would search for ever. Run in a child, so that such a search fails the test rather than
// hanging the suite.
TEST(IgnoreRuleTableTest, AMissedLookupEndsAtEveryFill) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    IgnoreRuleTable table;
    for (std::uint32_t n = 1; n <= 4096; ++n) {
      table.add("k" + std::to_string(n), 2 * n, false);
      if (table.find("missing", false) != 0 || table.find("k1", false) != 2) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);  // polling the child's end, not waiting for an event
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "a lookup in a filled table did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a lookup found the wrong verdict";
}

// SipHash-1-3 with an all-zero key, written out plainly: what a table would use if the key
// were never drawn.
std::uint64_t siphash13_zero_key(std::string_view bytes) {
  const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575u, v1 = 0x646f72616e646f6du, v2 = 0x6c7967656e657261u,
                v3 = 0x7465646279746573u;
  const auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  std::uint64_t last = std::uint64_t{bytes.size()} << 56;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    std::memcpy(&m, bytes.data() + i, 8);
    v3 ^= m, round(), v0 ^= m;
  }
  for (std::size_t k = 0; i + k < bytes.size(); ++k) {
    last |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
  }
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash's key is drawn anew in every process: another process, and the plain unkeyed hash,
// give other values for the same bytes. The test program runs itself to get another process.
TEST(IgnoreRuleTableTest, TheHashKeyIsDrawnPerProcess) {
  constexpr std::string_view kBytes = "a name in an ignore file";
  if (std::getenv("KAVRO_TEST_PRINT_KEYED_HASH") != nullptr) {
    std::printf("keyed_hash=%llu\n", static_cast<unsigned long long>(keyed_hash(kBytes)));
    return;
  }
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  if (::access(self.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no /proc here: this test cannot run its own program again to see the key "
                    "another process draws";
  }
  const auto other_process = [&self] {
    const std::string command =
        "KAVRO_TEST_PRINT_KEYED_HASH=1 " + self +
        " --gtest_filter=IgnoreRuleTableTest.TheHashKeyIsDrawnPerProcess 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    if (pipe != nullptr) ::pclose(pipe);
    const auto at = out.find("keyed_hash=");
    return at == std::string::npos ? std::string("(none) ") + out
                                   : out.substr(at, out.find('\n', at) - at);
  };
  const std::string mine = "keyed_hash=" + std::to_string(keyed_hash(kBytes));
  const std::string first = other_process();
  const std::string second = other_process();
  ASSERT_TRUE(first.starts_with("keyed_hash=")) << first;
  EXPECT_NE(first, mine);
  EXPECT_NE(first, second);
  EXPECT_NE(keyed_hash(kBytes), siphash13_zero_key(kBytes));
  // The reference is SipHash-1-3 itself: its known values with a zero key, so that the
  // inequality above says something.
  EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cu);
  EXPECT_EQ(siphash13_zero_key(kBytes), 0x686719a55a97a32du);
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
