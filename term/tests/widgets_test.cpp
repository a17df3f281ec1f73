// Layout and widgets, checked on whole small buffers.
#include <gtest/gtest.h>

#include "kavro/term/block.hpp"
#include "kavro/term/clear.hpp"
#include "kavro/term/layout.hpp"
#include "kavro/term/list.hpp"
#include "kavro/term/paragraph.hpp"
#include "kavro/term/scrollbar.hpp"

namespace kavro::term {
namespace {

using Rows = std::vector<std::string>;

// Collects the heights in split order, so one EXPECT_EQ can compare a whole split against the
// table.
std::vector<std::uint16_t> heights(const std::vector<Rect>& rects) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rects) out.push_back(r.height);
  return out;
}

// Per the table, fixed lengths are served before a minimum: 24 rows less 3 and 1 leave 20 for
// min(5). When the lengths alone do not fit, the earliest length shrinks first: 7 rows keep the
// trailing 3 and 1, so length(8) gets 3. Percentages of 24 give 8.4 and 7.2, taken as 8 and 7, and
// the last part gets the remaining 9. Two minimums in 11 rows get 5 and 6.
TEST(Layout, VerticalSplit) {
  using C = Constraint;
  const struct {
    const char* name;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<std::uint16_t> heights;
  } cases[] = {
      {"chat, input, status", 24, {C::min(5), C::length(3), C::length(1)}, {20, 3, 1}},
      {"with the command popup",
       24,
       {C::min(5), C::length(8), C::length(3), C::length(1)},
       {12, 8, 3, 1}},
      {"minimum gives way first",
       12,
       {C::min(5), C::length(8), C::length(3), C::length(1)},
       {0, 8, 3, 1}},
      {"then the first fixed parts",
       7,
       {C::min(5), C::length(8), C::length(3), C::length(1)},
       {0, 3, 3, 1}},
      {"nothing", 0, {C::min(5), C::length(3)}, {0, 0}},
      {"two minimums share", 11, {C::min(1), C::min(2)}, {5, 6}},
      {"percentages, rest to the last",
       24,
       {C::percentage(35), C::percentage(30), C::percentage(35)},
       {8, 7, 9}},
      {"percentages rounding over",
       10,
       {C::percentage(35), C::percentage(30), C::percentage(35)},
       {3, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rects = split_vertical(Rect{2, 1, 10, c.total}, c.constraints);
    EXPECT_EQ(heights(rects), c.heights);
    // Besides the heights, the parts must sit edge to edge from the area's top (y = 1), each
    // keeping x = 2 and width 10.
    std::uint16_t y = 1;
    for (const auto& r : rects) {
      EXPECT_EQ(r.y, y);
      EXPECT_EQ(r.x, 2);
      EXPECT_EQ(r.width, 10);
      y = static_cast<std::uint16_t>(y + r.height);
    }
  }
}

TEST(Layout, CenteredRect) {
  // Width 70% of 80 is 56, centred at (80 - 56) / 2 = 12. The heights 7 and 5 come from 30% and
  // 20% of 24 rows.
  EXPECT_EQ(centered_rect(70, 30, Rect{0, 0, 80, 24}), (Rect{12, 8, 56, 7}));
  EXPECT_EQ(centered_rect(60, 20, Rect{0, 0, 80, 24}), (Rect{16, 9, 48, 5}));
  // A zero-sized area must give an empty rectangle rather than fail.
  EXPECT_EQ(centered_rect(60, 20, Rect{0, 0, 0, 0}).area(), 0u);
}

TEST(Block, BordersTitleAndStyle) {
  Buffer buf(Rect{0, 0, 10, 3});
  // The style colours the inner cells too: (5, 1) lies inside the border.
  Block{.title = Line("Title"), .style = Style{}.with_fg(Color::kYellow)}.render(buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"┌Title───┐", "│        │", "└────────┘"}));
  EXPECT_EQ(buf.at(5, 1).fg, Color::kYellow);
  // The inner area is the rectangle less one cell on each side, so 10 x 3 becomes 8 x 1 at (1, 1).
  EXPECT_EQ(Block::inner(buf.area()), (Rect{1, 1, 8, 1}));

  Buffer narrow(Rect{0, 0, 5, 2});
  // A title wider than the space between the corners is cut: five columns leave three for
  // "abcdef".
  Block{.title = Line("abcdef")}.render(narrow.area(), narrow);
  EXPECT_EQ(narrow.rows(), (Rows{"┌abc┐", "└───┘"}));

  // A 1 x 1 buffer and a zero area are only checked to render and leave the buffer at one row.
  Buffer tiny(Rect{0, 0, 1, 1});
  Block{.title = Line("x")}.render(tiny.area(), tiny);
  Block{}.render(Rect{0, 0, 0, 0}, tiny);
  EXPECT_EQ(tiny.rows().size(), 1u);
}

TEST(WordWrap, Table) {
  const struct {
    const char* text;
    std::size_t width;
    Rows rows;
  } cases[] = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"abc def ghi", 7, {"abc def", "ghi"}},
      {"a  b", 2, {"a ", "b"}},
      {"  indented text", 10, {"  indented", "text"}},
      {"  indented", 6, {"  inde", "nted"}},
      {"    ", 2, {"  ", "  "}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"ab \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",
       5,
       {"ab \xe4\xb8\xad", "\xe6\x96\x87\xe5\xad\x97"}},
      {"\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad", 3, {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe4\xb8\xad"}},
      {"", 5, {""}},
      {"abc", 0, {"a", "b", "c"}},
  };
  // Width 0 behaves as width 1, one cell per row, which is why the bound below uses max(width, 1).
  // Leading spaces stay, a word longer than the width is broken, and a space at a break is
  // dropped: "a  b" at 2 gives "a " and "b".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.width));
    Rows got;
    for (const auto& row : word_wrap(Line(c.text), c.width)) {
      got.push_back(row.plain());
      EXPECT_LE(row.width(), std::max<std::size_t>(c.width, 1));
    }
    EXPECT_EQ(got, c.rows);
  }
}

TEST(WordWrap, KeepsStyles) {
  const Line line(std::vector<Span>{Span("ab", Style{}.with_fg(Color::kRed)),
                                    Span("cd", Style{}.with_fg(Color::kGreen))},
                  Style{}.add(Modifier::kBold));
  // Width 3 cuts the green span. Each piece keeps its span's colour, and both rows carry the
  // line's bold.
  const auto rows = word_wrap(line, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Line(std::vector<Span>{Span("ab", Style{}.with_fg(Color::kRed)),
                                            Span("c", Style{}.with_fg(Color::kGreen))},
                          Style{}.add(Modifier::kBold)));
  EXPECT_EQ(rows[1], Line(std::vector<Span>{Span("d", Style{}.with_fg(Color::kGreen))},
                          Style{}.add(Modifier::kBold)));
}

TEST(Paragraph, ClipWrapAndScroll) {
  Text text(std::vector<Line>{Line("first line"), Line("second"), Line("third")});
  Buffer buf(Rect{0, 0, 6, 2});
  // Without wrap, each line is clipped to the six columns, and only the first two lines fit.
  Paragraph{.text = text}.render(buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"first ", "second"}));

  buf.reset();
  Paragraph{.text = text, .wrap = true}.render(buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"first ", "line  "}));

  buf.reset();
  // Scroll counts wrapped rows ("first", "line", "second", "third"), so skipping two shows the
  // last two, and line_count(6) is 4.
  Paragraph{.text = text, .wrap = true, .scroll = 2}.render(buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"second", "third "}));
  EXPECT_EQ((Paragraph{.text = text, .wrap = true}.line_count(6)), 4u);

  buf.reset();
  // Scrolling past the end leaves the area blank.
  Paragraph{.text = text, .scroll = 99}.render(buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"      ", "      "}));

  // Inside a block, with the paragraph's style under the text.
  Buffer boxed(Rect{0, 0, 8, 3});
  // The block's inner area is 6 x 1, so only "a" shows and "b" is cut.
  Paragraph{.text = Text::raw("a\nb"),
            .block = Block{.title = Line("T")},
            .style = Style{}.add(Modifier::kBold)}
      .render(boxed.area(), boxed);
  EXPECT_EQ(boxed.rows(), (Rows{"┌T─────┐", "│a     │", "└──────┘"}));
  EXPECT_TRUE(has(boxed.at(1, 1).modifier, Modifier::kBold));
}

TEST(List, RowsFromTheFirstItemStyledTextOnly) {
  Buffer buf(Rect{0, 0, 6, 2});
  // Items fill rows from the first. An item's style covers only the cells of its text, so cell (4,
  // 0) after "one" has no colour.
  List{.items = {Line("one", Style{}.with_fg(Color::kCyan)), Line("two"), Line("three")}}.render(
      buf.area(), buf);
  EXPECT_EQ(buf.rows(), (Rows{"one   ", "two   "}));
  EXPECT_EQ(buf.at(0, 0).fg, Color::kCyan);
  EXPECT_EQ(buf.at(4, 0).fg, std::nullopt);
}

// Six rows leave a four-cell track between the arrows. With 4 of 8 in view the thumb fills half
// the track, and a length of 3 within 4 fills all of it. Position 16, the last start that still
// fills the view (20 - 4), puts the thumb at the bottom, as 99 does, and 3,999,999,996 of
// 4,000,000,000 must land there too without overflow.
TEST(Scrollbar, ThumbFollowsPosition) {
  const struct {
    const char* name;
    std::uint16_t height;
    ScrollbarState state;
    std::string column;
  } cases[] = {
      {"top", 6, {20, 0, 4}, "↑█║║║↓"},
      {"middle", 6, {20, 8, 4}, "↑║█║║↓"},
      {"bottom", 6, {20, 16, 4}, "↑║║║█↓"},
      {"past the bottom", 6, {20, 99, 4}, "↑║║║█↓"},
      {"half in view", 6, {8, 4, 4}, "↑║║██↓"},
      {"everything fits", 5, {3, 0, 4}, "↑███↓"},
      {"two rows", 2, {20, 0, 4}, "↑↓"},
      {"one row", 1, {20, 0, 4}, "↑"},
      {"large counts", 6, {4'000'000'000u, 3'999'999'996u, 4}, "↑║║║█↓"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 3, c.height});
    Scrollbar{}.render(buf.area(), buf, c.state);
    std::string column;
    for (const auto& row : buf.rows()) column += row.substr(row.size() - 3);
    // The symbols are three bytes each and sit in the rightmost column.
    EXPECT_EQ(column, c.column);
  }
}

TEST(Clear, BlanksTheAreaAndCutWideCharacters) {
  Buffer buf(Rect{0, 0, 6, 1});
  // Each of the three characters takes two cells, as the six-cell row shows. Clearing cells 1 and
  // 2 touches the first two characters, so all four of their cells turn blank and only the third
  // remains.
  buf.set_string(0, 0, "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", Style{}.with_fg(Color::kRed));
  Clear{}.render(Rect{1, 0, 2, 1}, buf);
  EXPECT_EQ(buf.rows()[0], "    \xe5\xad\x97");
  // The cleared cell loses the red style too, becoming a default Cell.
  EXPECT_EQ(buf.at(1, 0), Cell{});
}

}  // namespace
}  // namespace kavro::term
