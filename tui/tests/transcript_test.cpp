// Wrapping the chat transcript into screen rows: the row rules, display columns for wide
// characters, control characters shown escaped, and the kept wrapping matching a fresh one
// after every kind of change.
#include "kavro/tui/transcript.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavro/term/width.hpp"
#include "kavro/tui/shown_text.hpp"

namespace kavro::tui {
namespace {

std::vector<std::string> wrapped(std::initializer_list<std::string> lines, std::uint16_t width) {
  Transcript transcript;
  for (const std::string& line : lines) transcript.push_back({line, {}});
  std::vector<std::string> out;
  for (const WrappedLine& row : wrap_transcript(transcript, width)) out.push_back(row.text);
  return out;
}

using Rows = std::vector<std::string>;

TEST(WrapTranscriptTest, RowRules) {
  struct Case {
    std::string text;
    std::uint16_t width;
    Rows rows;
  } cases[] = {
      {"ab\n\ncd", 12, {"ab", "", "cd"}},  // a line feed ends a row, an empty one too
      {"abc\n", 12, {"abc"}},              // a final line feed starts no row
      {"", 12, {""}},                      // an empty text is one empty row
      {"\n", 12, {""}},
      {"abcde", 4, {"ab", "cd", "e"}},                      // limit 2
      {"abcdefghijklmno", 8, {"abcdef", "ghijkl", "mno"}},  // a pane 10 wide: 6 columns a row
      {"abc", 3, {"a", "b", "c"}},  // a pane 5 wide or less: one column a row
      {"abc", 0, {"a", "b", "c"}},
      {"  lead  ", 12, {"  lead  "}},           // blanks stay where they are
      {"中文字符", 6, {"中文", "字符"}},        // two columns each, limit 4
      {"a中", 4, {"a", "中"}},                  // a wide character never straddles rows
      {"中", 3, {"中"}},                        // a row holds at least one character
      {"a\tb", 12, {"a       b"}},              // a tab reaches the next stop of 8
      {"abcdefg\tx", 10, {"abcdefg ", "x"}},    // but never past the row's end
      {"x\r\ny", 12, {"x", "y"}},               // a carriage return is dropped
      {"a\x1b[2Jb", 12, {"a\\u001b[2J", "b"}},  // a control shows as six columns
      {"\xc2\x9b"
       "c\x7f",
       40,
       {"\\u009bc\\u007f"}},  // C1 and DEL too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapped({c.text}, c.width), c.rows) << c.text << " @" << c.width;
  }
}

TEST(WrapTranscriptTest, EachRowKeepsItsLinesStyle) {
  Transcript transcript{{"abcd", term::Style{}.with_fg(term::Color::kGreen)}, {"x", {}}};
  const auto rows = wrap_transcript(transcript, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].style, term::Style{}.with_fg(term::Color::kGreen));
  EXPECT_EQ(rows[2].style, term::Style{});
}

TEST(WrapTranscriptTest, ShownTextNeverHoldsAControlCharacter) {
  std::string all;
  for (char32_t c = 0; c < 0xA0; ++c) {
    if (c < 0x80) {
      all.push_back(static_cast<char>(c));
    } else {
      all += "\xc2";
      all.push_back(static_cast<char>(c));
    }
  }
  const std::string shown = shown_text(all);
  for (unsigned char byte : shown) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << int{byte};
  EXPECT_EQ(shown_columns(all), term::display_width(shown));
}

// The wrapping kept between frames must always equal the wrapping of a fresh copy, whatever was
// appended, removed or resized in between.
TEST(TranscriptCacheTest, MatchesAFreshWrapAfterEveryChange) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"word ", "中文", "\n", "\t",
                                           "x",     "\x1b", "",   std::string(30, 'a')};
  Transcript kept;
  std::vector<TranscriptLine> lines;
  for (int step = 0; step < 400; ++step) {
    const int action = static_cast<int>(rng() % 10);
    const std::string piece = pieces[rng() % pieces.size()];
    if (action < 5 && !lines.empty()) {
      kept.append_to_last(piece);
      lines.back().text += piece;
    } else if (action < 8) {
      kept.push_back({piece, {}});
      lines.push_back({piece, {}});
    } else if (action < 9 && !lines.empty()) {
      kept.pop_back();
      lines.pop_back();
    } else if (step % 50 == 0) {
      kept.clear();
      lines.clear();
    }
    const std::uint16_t width = step % 37 == 0 ? 9 : 14;
    Transcript fresh;
    for (const auto& line : lines) fresh.push_back(line);
    ASSERT_EQ(wrap_transcript(kept, width), wrap_transcript(fresh, width)) << "step " << step;
    // A window of rows in the middle agrees with the whole wrapping.
    const std::size_t limit = transcript_row_limit(width);
    const std::size_t total = kept.row_count(limit);
    if (total > 3) {
      const auto window = kept.rows(limit, total / 2, 3);
      const auto all = fresh.rows(limit, 0, total);
      for (std::size_t i = 0; i < window.size(); ++i) {
        EXPECT_EQ(window[i].text, all[total / 2 + i].text);
      }
    }
  }
}

TEST(TranscriptCacheTest, RowsPastTheEndAreEmpty) {
  Transcript transcript{{"a\nb", {}}};
  EXPECT_EQ(transcript.row_count(10), 2u);
  EXPECT_TRUE(transcript.rows(10, 2, 5).empty());
  EXPECT_EQ(transcript.rows(10, 1, 5).size(), 1u);
  Transcript empty;
  EXPECT_EQ(empty.row_count(10), 0u);
  empty.append_to_last("x");  // nothing to append to
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace kavro::tui
