// What a grep pattern that a backtracking engine takes minutes over can cost, seen from outside:
// the built program runs one turn against the model service on 127.0.0.1 in which the model
// greps hostile patterns over 200,000 short lines of words and over one minified line of
// 1 MiB. Every call is answered or refused well inside the run's 60-second deadline, where
// matching each line to a fixed step limit took minutes for the first file and a back
// reference some 40 minutes for the second.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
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

  // One turn in which the model greps each pattern in turn.
  std::vector<std::string> grep_each(const std::vector<std::string>& patterns) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      server_.enqueue(tool_call("grep", {{"pattern", patterns[i]}}, fmt::format("call_{}", i)));
    }
    server_.enqueue(text_answer({"done"}));
    const auto run = kavro({"-p", "search"});
    EXPECT_EQ(run.status, 0) << report(run);
    return tool_results();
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

// What makes a backtracking search scan a line from every place in it, or recurse, is refused
// at once with where it is, before any file is read.
TEST_F(PatternCostTest, ConstructsWhoseCostTheEngineDoesNotCountAreRefused) {
  const auto results = grep_each({"(\\w+)\\s+\\1\\b", "(?=\\w+\\d)", "(?R)?x", "\\w+(?<=z)\\d"});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0],
            "invalid arguments: invalid regex: back references are not supported at offset 8");
  EXPECT_EQ(results[1],
            "invalid arguments: invalid regex: look-ahead assertions are not supported at "
            "offset 0");
  EXPECT_EQ(results[2],
            "invalid arguments: invalid regex: recursion and subroutine calls are not "
            "supported at offset 0");
  // Look-behind is kept: its length is fixed. But this pattern scans the rest of the line from
  // every place, and over lines of 1 MiB that is more than the budget the backtracking engine
  // is given: the lines are told as undecided, never as not matching.
  EXPECT_TRUE(results[3].starts_with("\n(2 lines left undecided: ")) << results[3];
}

}  // namespace
}  // namespace kavro::cli
