// Display width and the cell buffer: wide characters stay whole, nothing drawn carries a
// control character, and the width used for drawing is the width used for the cursor.
#include "kavro/term/buffer.hpp"

#include <gtest/gtest.h>

#include "kavro/term/width.hpp"

namespace kavro::term {
namespace {

TEST(DisplayWidth, Table) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},  // two CJK characters
      {"\xef\xbc\xa1", 2},              // fullwidth A
      {"e\xcc\x81", 1},                 // e + combining acute
      {"\xf0\x9f\x98\x80", 2},          // emoji
      {"a\xe2\x80\x8b"
       "b",
       2},                          // zero-width space
      {"\t\r\x1b\x7f\xc2\x9b", 0},  // C0, DEL, C1
      {"\xff", 1},                  // invalid byte: one U+FFFD
      {"\xe3\x80\x80", 2},          // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

Buffer sample(std::uint16_t w, std::uint16_t h) { return Buffer(Rect{0, 0, w, h}); }

TEST(Buffer, WideCharactersStayWhole) {
  auto buf = sample(6, 1);
  EXPECT_EQ(buf.set_string(0, 0,
                           "\xe4\xb8\xad"
                           "a\xe6\x96\x87",
                           Style{}),
            5);
  EXPECT_EQ(buf.rows()[0],
            "\xe4\xb8\xad"
            "a\xe6\x96\x87 ");
  EXPECT_EQ(buf.at(1, 0).symbol, "");

  // A narrow character over the second half blanks the first half, and the other way round.
  buf.set_string(1, 0, "x", Style{});
  EXPECT_EQ(buf.rows()[0], " xa\xe6\x96\x87 ");
  buf.set_string(3, 0, "y", Style{});
  EXPECT_EQ(buf.rows()[0], " xay  ");
  EXPECT_EQ(buf.at(4, 0).symbol, " ");

  // A wide character over the first half of another blanks that one's second half.
  buf = sample(6, 1);
  buf.set_string(1, 0, "\xe4\xb8\xad", Style{});
  buf.set_string(0, 0, "\xe6\x96\x87", Style{});
  EXPECT_EQ(buf.rows()[0], "\xe6\x96\x87    ");
}

TEST(Buffer, ClipsAtTheEdgeAndAtTheLimit) {
  auto buf = sample(5, 1);
  // A wide character that would straddle the right edge is not written.
  EXPECT_EQ(buf.set_string(0, 0, "abcd\xe4\xb8\xad", Style{}), 4);
  EXPECT_EQ(buf.rows()[0], "abcd ");
  buf.reset();
  EXPECT_EQ(buf.set_stringn(1, 0, "\xe4\xb8\xad\xe6\x96\x87", 3, Style{}), 3);
  EXPECT_EQ(buf.rows()[0], " \xe4\xb8\xad  ");
  // Outside the buffer nothing happens.
  EXPECT_EQ(buf.set_string(9, 0, "x", Style{}), 9);
  EXPECT_EQ(buf.set_string(0, 3, "x", Style{}), 0);
}

TEST(Buffer, NeverStoresControlCharacters) {
  auto buf = sample(12, 1);
  buf.set_string(0, 0,
                 "a\x1b[2Jb\tc\r\x7f\xc2\x9b"
                 "d\xff",
                 Style{});
  EXPECT_EQ(buf.rows()[0], "a[2Jbcd\xef\xbf\xbd    ");
}

TEST(Buffer, ZeroWidthCharactersJoinTheCellBefore) {
  auto buf = sample(4, 1);
  buf.set_string(0, 0, "e\xcc\x81x", Style{});
  EXPECT_EQ(buf.at(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(buf.at(1, 0).symbol, "x");
  // A pile of combining marks cannot grow one cell without bound.
  std::string zalgo = "a";
  for (int i = 0; i < 1000; ++i) zalgo += "\xcc\x81";
  buf.set_string(0, 0, zalgo, Style{});
  EXPECT_LE(buf.at(0, 0).symbol.size(), 32u);
}

TEST(Buffer, StylesArePatches) {
  auto buf = sample(4, 1);
  buf.set_style(Rect{0, 0, 4, 1}, Style{}.with_fg(Color::kYellow));
  buf.set_string(0, 0, "ab", Style{}.add(Modifier::kBold));
  buf.set_string(2, 0, "c", Style{}.with_fg(Color::kGray).with_bg(Color::kCyan));
  EXPECT_EQ(buf.at(0, 0).fg, Color::kYellow);
  EXPECT_TRUE(has(buf.at(0, 0).modifier, Modifier::kBold));
  EXPECT_EQ(buf.at(2, 0).fg, Color::kGray);
  EXPECT_EQ(buf.at(2, 0).bg, Color::kCyan);
  EXPECT_EQ(buf.at(3, 0).fg, Color::kYellow);
  buf.set_string(0, 0, "a", Style{}.remove(Modifier::kBold));
  EXPECT_FALSE(has(buf.at(0, 0).modifier, Modifier::kBold));

  // Span over line style.
  Line line(std::vector<Span>{Span("x", Style{}.with_fg(Color::kRed)), Span("y")},
            Style{}.with_fg(Color::kGreen).add(Modifier::kUnderlined));
  buf.reset();
  EXPECT_EQ(buf.set_line(0, 0, line, 1), 1);
  EXPECT_EQ(buf.at(0, 0).fg, Color::kRed);
  EXPECT_TRUE(has(buf.at(0, 0).modifier, Modifier::kUnderlined));
  EXPECT_EQ(buf.at(1, 0), Cell{});
  buf.set_line(0, 0, line, 10);
  EXPECT_EQ(buf.at(1, 0).fg, Color::kGreen);
}

TEST(Style, PatchAndPlain) {
  const Style base = Style{}.with_fg(Color::kRed).add(Modifier::kBold);
  const Style over = Style{}.with_bg(Color::kBlack).remove(Modifier::kBold);
  const Style s = base.patch(over);
  EXPECT_EQ(s.fg, Color::kRed);
  EXPECT_EQ(s.bg, Color::kBlack);
  EXPECT_EQ(s.add_modifier, Modifier::kNone);
  EXPECT_EQ(s.sub_modifier, Modifier::kBold);
  EXPECT_TRUE(Style{}.is_plain());
  EXPECT_FALSE(base.is_plain());
}

}  // namespace
}  // namespace kavro::term
