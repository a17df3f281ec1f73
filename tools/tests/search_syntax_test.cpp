// The reader of pattern syntax and the byte scans built on it: what the reader takes for a
// back reference is what PCRE2 counts as one, on patterns of every kind of token; and the
// needle scan finds exactly the places a plain search of each needle finds.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "search_syntax.hpp"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search_literal.hpp"

namespace kavro::tools {
namespace {

// PCRE2's own count of back references, or -1 where it does not take the pattern.
int pcre2_back_references(const std::string& pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (re == nullptr) return -1;
  std::uint32_t refs = 0;
  pcre2_pattern_info(re, PCRE2_INFO_BACKREFMAX, &refs);
  pcre2_code_free(re);
  return static_cast<int>(refs);
}

bool reads_back_reference(const PatternSyntax& syntax) {
  return std::ranges::any_of(syntax.tokens, [](const PatternToken& t) {
    return t.kind == TokenKind::kBackReference ||
           (t.kind == TokenKind::kGroupOpen && t.condition == ConditionKind::kGroup);
  });
}

// Pieces that look like references and pieces that only look like them: octal escapes,
// quoted text, classes, extended mode's comments and spaces, names with digits.
std::string random_pattern(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "(a)",       "(?<n1>b)",   "(?'n2'c)",   "(?P<n3>d)", "\\1",
      "\\2",       "\\10",       "\\12",       "\\8",       "\\g1",
      "\\g{-1}",   "\\g{n1}",    "\\k<n1>",    "\\k'n2'",   "\\k{n3}",
      "(?P=n3)",   "(?(1)x|y)",  "(?(<n1>)x)", "(?(R)x)",   "(?(DEFINE)(?<n4>z))",
      "[\\1]",     "[\\12]",     "\\Q\\1\\E",  "\\0",       "\\012",
      "(?x) \\ 1", "(?x)#\\1\n", "(?#\\1)",    "a",         "b*",
      "[ab]",      "\\d+",       "(?:e|f)",    "(?i)g",     "\\x{31}",
      "\\o{12}",   "\\c1",       "\\N",        "\\p{L}",    "(?|(h)|(i))",
      "{1,2}"};
  std::string out;
  for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n)
    out += kPieces[rng() % std::size(kPieces)];
  return out;
}

TEST(PatternSyntaxTest, BackReferencesAreWhatPcre2CountsAsSuch) {
  std::mt19937 rng(11);
  int compiled = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string pattern = random_pattern(rng);
    const int refs = pcre2_back_references(pattern);
    if (refs < 0) continue;
    ++compiled;
    const PatternSyntax syntax = read_pattern(pattern);
    ASSERT_TRUE(syntax.understood) << pattern;
    EXPECT_EQ(reads_back_reference(syntax), refs > 0) << testing::PrintToString(pattern);
  }
  EXPECT_GT(compiled, 5'000);
}

TEST(PatternSyntaxTest, OptionsAndQuotingAreReadInScope) {
  // (?i) lasts to the end of its group; extended mode drops white space and comments, but not
  // inside a class or a quote.
  const PatternSyntax syntax = read_pattern("a(b(?i)c|d)e(?x) f # g\n[ ]\\Q h\\E");
  std::string chars;
  for (const auto& t : syntax.tokens) {
    if (t.kind == TokenKind::kChar) chars += t.caseless ? "~" + t.text : t.text;
  }
  EXPECT_EQ(chars, "ab~c~def  h");
  EXPECT_TRUE(syntax.understood);
  EXPECT_FALSE(read_pattern("(?z)").understood);
}

// Every place a needle (with its neighbours) occurs, by the plain way.
std::vector<std::size_t> plain_places(const std::vector<Needle>& needles, std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    for (const auto& n : needles) {
      if (at + n.text.size() > text.size()) continue;
      const std::string_view here = text.substr(at, n.text.size());
      if (n.caseless ? !equal_ascii_caseless(here, n.text) : here != n.text) continue;
      if (!n.before.is_all() &&
          (at == 0 || !n.before.has(static_cast<unsigned char>(text[at - 1])))) {
        continue;
      }
      const std::size_t end = at + n.text.size();
      if (!n.after.is_all() &&
          (end >= text.size() || !n.after.has(static_cast<unsigned char>(text[end])))) {
        continue;
      }
      out.push_back(at);
      break;
    }
  }
  return out;
}

TEST(NeedleScanTest, FindsWhatAPlainSearchFinds) {
  std::mt19937 rng(5);
  const std::string alphabet = "abAB-1 \xc3\xa9";
  for (int round = 0; round < 3'000; ++round) {
    RequiredLiterals literals;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      Needle needle;
      for (int c = 0, len = 1 + static_cast<int>(rng() % 4); c < len; ++c) {
        needle.text += alphabet[rng() % alphabet.size()];
      }
      needle.caseless = rng() % 2 == 0;
      if (rng() % 3 == 0) {
        needle.before = ByteSet();
        needle.before.add_range('0', '9');
        needle.before.add('a');
      }
      if (rng() % 3 == 0) {
        needle.after = ByteSet();
        needle.after.add('-');
      }
      literals.needles.push_back(needle);
    }
    // The same word in other cases, which share one scan.
    if (round % 4 == 0) {
      Needle upper = literals.needles[0];
      std::ranges::transform(upper.text, upper.text.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      });
      literals.needles.push_back(upper);
    }
    std::string text;
    // Long enough that a common byte turns the scan to pairs of bytes midway.
    for (int c = 0, len = static_cast<int>(rng() % 400); c < len; ++c) {
      text += alphabet[rng() % alphabet.size()];
    }
    NeedleScan scan(literals);
    scan.begin_block(text);
    std::vector<std::size_t> found;
    for (std::size_t from = 0;;) {
      const std::size_t at = scan.find(from);
      if (at == std::string_view::npos) break;
      found.push_back(at);
      from = at + 1;
    }
    ASSERT_EQ(found, plain_places(literals.needles, text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace kavro::tools
