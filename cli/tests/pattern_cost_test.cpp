// What a grep or definition pattern that a backtracking engine takes minutes over can cost,
// seen from outside: the built program runs turns against the model service on 127.0.0.1 in
// which the model greps hostile patterns over 200,000 short lines of words, minified lines of
// 1 MiB and files made for one case. Every call is answered or refused well inside the run's
// 60-second deadline, where matching each line to a fixed step limit took minutes and a back
// reference some 40 minutes. What the search's budget cannot decide is told, never passed
// over as no match, and no line that matches is lost to the work that came before it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::write_file;

class PatternCostTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    fs::create_directories(work_ / ".git");
    // 200,000 lines of four to seven words, each ending in a full stop, which makes a
    // pattern anchored at the line's end try every way to split the line; a few lines
    // without it, which such a pattern matches.
    std::mt19937 rng(5);
    std::string words;
    for (int i = 0; i < 200'000; ++i) {
      for (int w = 0, n = 4 + static_cast<int>(rng() % 4); w < n; ++w) {
        if (w > 0) words += ' ';
        for (int k = 0, len = 3 + static_cast<int>(rng() % 6); k < len; ++k) {
          words += static_cast<char>('a' + rng() % 26);
        }
      }
      words += i % 50'000 == 49'999 ? "\n" : ".\n";
    }
    write_file(work_ / "words.txt", words);
    std::string minified(1024 * 1024, 'a');
    for (std::size_t i = 0; i < minified.size(); i += 7) minified[i] = 'b' + (i / 7) % 20;
    write_file(work_ / "bundle.min.js", minified + ";\n");
    // The same with a character past ASCII, for the matcher of lines of other UTF-8.
    write_file(work_ / "zh.min.js", "\xe4\xb8\xad" + minified + ";\n");
  }

  // One turn in which the model calls `tool` with each of `calls` in turn; the results.
  std::vector<std::string> run_calls(const std::string& tool,
                                     const std::vector<nlohmann::json>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      server_.enqueue(tool_call(tool, calls[i], fmt::format("call_{}", i)));
    }
    server_.enqueue(text_answer({"done"}));
    const auto run = kavro({"-p", "search"});
    EXPECT_EQ(run.status, 0) << report(run).substr(0, 2000);
    // A run cut off at its deadline may not have asked the model anything.
    if (server_.requests().empty()) return {};
    return tool_results();
  }

  std::vector<std::string> grep_calls(const std::vector<nlohmann::json>& calls) {
    return run_calls("grep", calls);
  }

  // One turn in which the model greps each pattern in turn.
  std::vector<std::string> grep_each(const std::vector<std::string>& patterns) {
    std::vector<nlohmann::json> calls;
    for (const auto& pattern : patterns) calls.push_back({{"pattern", pattern}});
    return grep_calls(calls);
  }

  // The answer to one grep call, or a text saying there was none.
  std::string grep_once(const nlohmann::json& arguments) {
    auto results = grep_calls({arguments});
    return results.size() == 1 ? results[0] : "(no answer)";
  }
};

// The lines without a full stop, as grep reports them.
std::string unstopped_lines(const fs::path& words) {
  std::string out;
  const std::string text = testsupport::read_file(words);
  std::size_t start = 0;
  for (std::size_t line = 1; start < text.size(); ++line) {
    const std::size_t end = text.find('\n', start);
    if (text[end - 1] != '.') {
      out += fmt::format("words.txt:{}:{}\n", line, text.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

TEST_F(PatternCostTest, PatternsThatBacktrackWithoutEndAreAnsweredInBoundedWork) {
  const std::string unstopped = unstopped_lines(work_ / "words.txt");
  ASSERT_EQ(std::count(unstopped.begin(), unstopped.end(), '\n'), 4);
  const auto results =
      grep_each({"(\\w+\\s?)+$", "^(\\s*\\w+)*$", "(a+)+$", "(a|aa)+$", "(.*a){12}z"});
  ASSERT_EQ(results.size(), 5u);
  // Each line that matches is found, whatever the others cost. (A failure shows the start of
  // a result only: the minified line is 1 MiB.)
  const std::string expected[] = {unstopped, unstopped, "No matches found.", "No matches found.",
                                  "No matches found."};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(results[i] == expected[i]) << i << ": " << results[i].substr(0, 300);
  }
}

// Nothing unusual in a pattern can make a backtracking engine scan a long line from every
// place in it, which its step limit does not count: over the minified line this took some
// three minutes.
TEST_F(PatternCostTest, RepeatsThatScanTheLineFromEveryPlaceAreAnsweredInBoundedWork) {
  server_.enqueue(
      tool_call("grep", {{"pattern", "[a-u]{2,}[v-z]{1,5}[^a]{2,}"}, {"glob", "*.js"}}, "call_0"));
  server_.enqueue(
      tool_call("grep", {{"pattern", "[a-u]{2,}[v-z]{0,5};"}, {"glob", "*.js"}}, "call_1"));
  server_.enqueue(text_answer({"done"}));
  const auto run = kavro({"-p", "search"});
  ASSERT_EQ(run.status, 0) << report(run);
  const auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "No matches found.");
  // Files come in the order the file system lists them.
  const auto has_line = [&](const std::string& start) {
    return results[1].starts_with(start) || results[1].contains("\n" + start);
  };
  EXPECT_TRUE(has_line("bundle.min.js:1:baaaaaac")) << results[1].substr(0, 300);
  EXPECT_TRUE(
      has_line("zh.min.js:1:\xe4\xb8\xad"
               "baaaaaac"))
      << results[1].substr(0, 300);
}

// Lines of `count` random words of `min` to `max` lowercase letters, joined by spaces.
std::string random_words(std::mt19937& rng, int count, int min, int max) {
  std::string out;
  for (int w = 0; w < count; ++w) {
    if (w > 0) out += ' ';
    for (int k = 0, len = min + static_cast<int>(rng() % (max - min + 1)); k < len; ++k) {
      out += static_cast<char>('a' + rng() % 26);
    }
  }
  return out;
}

// `count` random Cyrillic lowercase letters (two bytes each in UTF-8).
std::string cyrillic_word(std::mt19937& rng, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    const unsigned letter = 0x430 + rng() % 32;  // а to я
    out += static_cast<char>(0xC0 | (letter >> 6));
    out += static_cast<char>(0x80 | (letter & 0x3F));
  }
  return out;
}

// The notice that ends an answer with lines the search could not decide: the count it states,
// the places ("path:line") it names and how many more it says there are.
struct UndecidedNotice {
  std::uint64_t count = 0;
  std::vector<std::string> places;
  std::uint64_t more = 0;
};

std::optional<UndecidedNotice> parse_undecided(const std::string& text) {
  static const std::regex form(R"(\((\d+) lines? left undecided: (.*?)(?: and (\d+) more)?\))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  UndecidedNotice notice;
  notice.count = std::stoull(m[1]);
  notice.more = m[3].matched ? std::stoull(m[3]) : 0;
  const std::string places = m[2];
  for (std::size_t from = 0;;) {
    const std::size_t comma = places.find(", ", from);
    notice.places.push_back(places.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  return notice;
}

// The start of a long answer, for a failure's message.
std::string head(const std::string& text) { return text.substr(0, 400); }

// A pattern only the backtracking engine takes (the look-behind) that splits every line
// ending in a full stop every possible way. The lines that match are found; what the budget
// could not decide is told after them, where a limit that only bounds each start passed the
// lines over as not matching.
TEST_F(PatternCostTest, LinesTheBudgetLeavesUndecidedAreToldAfterTheMatches) {
  const std::string unstopped = unstopped_lines(work_ / "words.txt");
  const std::string answer = grep_once({{"pattern", "(?<!;)(\\w+\\s?)+$"}, {"glob", "words.txt"}});
  ASSERT_TRUE(answer.starts_with(unstopped + "\n(") && answer.ends_with(")\n")) << head(answer);
  const std::string tail = answer.substr(unstopped.size() + 1);
  const auto notice = parse_undecided(tail.substr(0, tail.size() - 1));
  ASSERT_TRUE(notice) << tail.substr(0, 400);
  // The first five in walk order, then how many more; none of them a line that was found.
  ASSERT_EQ(notice->places.size(), 5u) << tail;
  EXPECT_GT(notice->more, 0u) << tail;
  EXPECT_EQ(notice->count, 5 + notice->more) << tail;
  EXPECT_LE(notice->count, 200'000u - 4) << tail;
  std::uint64_t previous = 0;
  for (const auto& place : notice->places) {
    ASSERT_TRUE(place.starts_with("words.txt:")) << place;
    const std::uint64_t line = std::stoull(place.substr(10));
    EXPECT_GT(line, previous) << tail;
    EXPECT_NE(line % 50'000, 0u) << place << " was found";
    previous = line;
  }
}

// One line of 2 MiB, and nothing else searched: the look-behind keeps it from the linear
// matcher, and the lazy repeat, which can never reach the closing quote's end, scans the rest
// of the line from every "a". The answer is the notice alone, in the singular, not "No
// matches found."; a limit that restarts at every start took minutes over it.
TEST_F(PatternCostTest, ALineTheBudgetCannotDecideIsToldWhenNothingMatched) {
  std::mt19937 rng(7);
  std::string hex(2 * 1024 * 1024, '0');
  for (char& c : hex) c = "0123456789abcdef"[rng() % 16];
  write_file(work_ / "blob.json", "\"" + hex + "\"\n");
  EXPECT_EQ(grep_once({{"pattern", "(?<=a)\\w*?$"}, {"glob", "blob.json"}}),
            "\n(1 line left undecided: blob.json:1)\n");
}

// Word and digit classes over a line past ASCII are the linear matcher's: a pattern that
// runs word characters from every start, over a key of 512 KiB of hex ending in a letter past
// ASCII, took the backtracking engine minutes. (The colon after the quote leads the
// search to the line, whose every start then fails only at the quote.)
TEST_F(PatternCostTest, WordClassesOverTextPastAsciiAreDecidedInLinearWork) {
  std::mt19937 rng(11);
  std::string hex(512 * 1024, '0');
  for (char& c : hex) c = "0123456789abcdef"[rng() % 16];
  write_file(work_ / "blob.b64", "{\"" + hex + "\xc3\xa9\": 1}\n");
  EXPECT_EQ(grep_once({{"pattern", "\\w*\\d\\w*:"}, {"glob", "blob.b64"}}), "No matches found.");
}

// A named group is the linear matcher's too. Over short lines of words the backtracking
// engine, searching a whole block at once, could spend 16 steps for each byte left in the
// block at every start: minutes over this file.
TEST_F(PatternCostTest, NamedGroupsAreDecidedInLinearWork) {
  std::mt19937 rng(13);
  std::string text;
  std::string expected;
  for (int line = 1; text.size() < 4 * 1024 * 1024; ++line) {
    const std::string words = random_words(rng, 3, 5, 7);
    const bool stopped = line % 40'000 != 0;
    text += words + (stopped ? ".\n" : "\n");
    if (!stopped) expected += fmt::format("short.txt:{}:{}\n", line, words);
  }
  ASSERT_FALSE(expected.empty());
  write_file(work_ / "short.txt", text);
  EXPECT_EQ(grep_once({{"pattern", "(?<w>\\w+\\s?)+$"}, {"glob", "short.txt"}}), expected);
}

// Each line matches at its last word, past ASCII, after a start that splits the words before
// a full stop every possible way. A limit that gives up on the line at that start reported
// "No matches found." for 200,000 lines that all match.
TEST_F(PatternCostTest, LinesThatMatchAfterAHopelessStartAreFound) {
  std::mt19937 rng(17);
  std::string text;
  std::string expected;
  for (int line = 1; line <= 200'000; ++line) {
    const std::string words = random_words(rng, 5, 6, 8) + ". caf\xc3\xa9";
    text += words + "\n";
    if (line <= 200) expected += fmt::format("cafe.txt:{}:{}\n", line, words);
  }
  write_file(work_ / "cafe.txt", text);
  EXPECT_EQ(grep_once({{"pattern", "(\\w+\\s?)+$"}, {"glob", "cafe.txt"}}),
            expected + "\n(truncated at max matches)\n");
}

// 300 Cyrillic lines that match, each at some cost, after lines that cost the backtracking
// engine all it may spend. No reserve of steps shared by a call may drop the later lines
// silently: the first 200 are listed and the cap is told.
TEST_F(PatternCostTest, MatchingLinesAreFoundAfterCostlyOnes) {
  std::mt19937 rng(19);
  std::string text;
  for (int i = 0; i < 150; ++i) text += cyrillic_word(rng, 24) + ".\n";
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string line = cyrillic_word(rng, 12) + ". " + cyrillic_word(rng, 5);
    text += line + "\n";
    if (i < 200) expected += fmt::format("ru.txt:{}:{}\n", 151 + i, line);
  }
  write_file(work_ / "ru.txt", text);
  EXPECT_EQ(grep_once({{"pattern", "(\\w+\\s?)+$"}, {"glob", "ru.txt"}}),
            expected + "\n(truncated at max matches)\n");
}

// What makes a backtracking search scan a line from every place in it, or recurse, is refused
// at once with where it starts, before any file is read; what PCRE2 itself rejects keeps its
// text. Patterns that are only long are searched.
TEST_F(PatternCostTest, ConstructsWhoseCostTheEngineDoesNotCountAreRefused) {
  constexpr std::string_view kBack = "back references are not supported at offset ";
  constexpr std::string_view kAhead = "look-ahead assertions are not supported at offset ";
  constexpr std::string_view kRecurse =
      "recursion and subroutine calls are not supported at offset ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"(a)\\1", fmt::format("{}3", kBack)},
      {"(\\w+)\\s+\\1\\b", fmt::format("{}8", kBack)},
      {"(?<n>a)\\k<n>", fmt::format("{}7", kBack)},
      {"(?P<n>a)(?P=n)", fmt::format("{}8", kBack)},
      {"(a)\\g1", fmt::format("{}3", kBack)},
      {"(a)\\g{-1}", fmt::format("{}3", kBack)},
      {"(?=\\w+\\d)", fmt::format("{}0", kAhead)},
      {"a(?!b)", fmt::format("{}1", kAhead)},
      {"x(?*y)", fmt::format("{}1", kAhead)},
      {"(*pla:x)", fmt::format("{}0", kAhead)},
      {"x(*nla:y)", fmt::format("{}1", kAhead)},
      {"(*napla:x)y", fmt::format("{}0", kAhead)},
      {"x(*positive_lookahead:y)", fmt::format("{}1", kAhead)},
      {"(?R)?x", fmt::format("{}0", kRecurse)},
      {"(a)(?1)", fmt::format("{}3", kRecurse)},
      {"(a)(?-1)", fmt::format("{}3", kRecurse)},
      {"(?+1)(a)", fmt::format("{}0", kRecurse)},
      {"(?<n>a)(?&n)", fmt::format("{}7", kRecurse)},
      {"(?P<n>a)(?P>n)", fmt::format("{}8", kRecurse)},
      {"(?<n>a)\\g<n>", fmt::format("{}7", kRecurse)},
      {"(?<n>a)\\g'n'", fmt::format("{}7", kRecurse)},
      {"(", "missing closing parenthesis at offset 1"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
  };
  // A literal and an alternation of words that a compile of the pattern made larger for the
  // check could not hold ("out of memory").
  std::mt19937 rng(23);
  const std::string literal = random_words(rng, 1, 8'200, 8'200);
  std::vector<std::string> words;
  for (int i = 0; i < 1'600; ++i) words.push_back("zq" + random_words(rng, 1, 6, 6));
  write_file(work_ / "long.txt", "x " + literal + " y\nthe " + words[1'234] + " word\n");
  write_file(work_ / "behind.txt", "ay9 b\naz9 b\n");

  std::vector<nlohmann::json> calls;
  for (const auto& [pattern, message] : refused) calls.push_back({{"pattern", pattern}});
  // A condition on a group refers to it as a back reference does.
  calls.push_back({{"pattern", "(a)?(?(1)b|c)"}});
  // A turn asks the model at most 25 times, the last time for its answer.
  ASSERT_LE(calls.size(), 24u);
  const auto results = grep_calls(calls);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(results[i], "invalid arguments: invalid regex: " + refused[i].second)
        << refused[i].first;
  }
  // Where the condition starts, or where its group number does.
  EXPECT_TRUE(results.back() == fmt::format("invalid arguments: invalid regex: {}4", kBack) ||
              results.back() == fmt::format("invalid arguments: invalid regex: {}7", kBack))
      << results.back();

  const auto kept =
      grep_calls({// Look-behind is kept: its length is fixed.
                  {{"pattern", "\\w+(?<=z)\\d"}, {"glob", "behind.txt"}},
                  {{"pattern", literal}, {"glob", "long.txt"}},
                  {{"pattern", fmt::format("{}", fmt::join(words, "|"))}, {"glob", "long.txt"}}});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "behind.txt:2:az9 b\n");
  EXPECT_EQ(kept[1], "long.txt:1:x " + literal + " y\n") << head(kept[1]);
  EXPECT_EQ(kept[2], "long.txt:2:the " + words[1'234] + " word\n") << head(kept[2]);
}

// The definition tool skips a template it may not search: a symbol that makes all ten
// refused finds nothing, where a file holds what the symbol would otherwise match. A long
// symbol is searched like any other.
TEST_F(PatternCostTest, DefinitionSkipsRefusedTemplatesAndSearchesLongSymbols) {
  std::mt19937 rng(29);
  const std::string long_symbol = random_words(rng, 1, 8'200, 8'200);
  write_file(work_ / "defs.rs", "fn aa\nfn x\nfn xx\nfn " + long_symbol + "\n");
  const std::vector<std::string> refused = {"(a)\\1", "(?=x)", "(x)(?1)", "x(*nla:y)"};
  std::vector<nlohmann::json> calls;
  for (const auto& symbol : refused) calls.push_back({{"symbol", symbol}, {"path", "defs.rs"}});
  calls.push_back({{"symbol", long_symbol}, {"path", "defs.rs"}});
  const auto results = run_calls("definition", calls);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(results[i], fmt::format("No definition found for `{}`.", refused[i]));
  }
  EXPECT_EQ(results.back(), "defs.rs:4:fn " + long_symbol) << head(results.back());
}

// A definition line the budget cannot decide is told after the lines found, or alone. With
// this symbol the first template, "\bfn\s+SYMBOL\b", splits the run of letters after "fn "
// every possible way before the end of line it asks for fails at the full stop (2^40 ways,
// and the look-behind keeps it from the linear matcher); the last, "\blet\s+SYMBOL\b",
// matches "let x" at once.
TEST_F(PatternCostTest, DefinitionTellsTheLinesItLeftUndecided) {
  const std::string hopeless =
      "fn " + std::string(20, 'a') + "\xc3\xa9" + std::string(20, 'a') + ".\n";
  write_file(work_ / "mixed.rs", hopeless + hopeless + "let x\n");
  write_file(work_ / "only.rs", hopeless);
  const std::string symbol = "(?<!;)(\\w+\\s?)+$";
  const auto results = run_calls("definition", {{{"symbol", symbol}, {"path", "mixed.rs"}},
                                                {{"symbol", symbol}, {"path", "only.rs"}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "mixed.rs:3:let x\n\n(2 lines left undecided: mixed.rs:1, mixed.rs:2)");
  EXPECT_EQ(results[1], "(1 line left undecided: only.rs:1)");
}

}  // namespace
}  // namespace kavro::cli
