// The full-screen input editor: the byte cursor stays on character boundaries through typing,
// deleting, pasting and moving; completion; the history with its draft; the input box's height
// and cursor position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/input_edit.hpp"

namespace kavro::tui {
namespace {

// type feeds each code point through insert_char. left and right move the byte cursor with the
// boundary functions.
class AppEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { texts::init_language("en-US"); }
  App app;

  void type(std::u32string_view text) {
    for (char32_t c : text) app.insert_char(c);
  }
  void left() { app.cursor = prev_char_boundary(app.input, app.cursor); }
  void right() { app.cursor = next_char_boundary(app.input, app.cursor); }
};

TEST_F(AppEditorTest, StartsWithTheTaglineAndIdleStatus) {
  ASSERT_EQ(app.transcript.size(), 1u);
  EXPECT_EQ(app.transcript[0].text, "Kavro ai-coding agent");
  EXPECT_EQ(app.transcript[0].style, term::Style{}.with_fg(term::Color::kCyan));
  // The tagline carries a cyan style, so it does not count as a plain line.
  EXPECT_FALSE(app.transcript[0].is_plain());
  EXPECT_EQ(app.status.text(/*running=*/false), "idle");
  EXPECT_TRUE(app.follow);
  EXPECT_TRUE(app.cursor_visible);
}

TEST_F(AppEditorTest, MultiByteCharactersAreTypedAndDeletedWhole) {
  type(U"é");
  EXPECT_EQ(app.input, "é");
  // "é" is two bytes in UTF-8, so the byte cursor ends at 2.
  EXPECT_EQ(app.cursor, 2u);
  app.backspace();
  EXPECT_EQ(app.input, "");
  EXPECT_EQ(app.cursor, 0u);

  type(U"a中b");
  left();
  left();
  // "a中b" is 1 + 3 + 1 = 5 bytes. From 5, one step left reaches 4 and the next reaches 1, the
  // start of 中.
  EXPECT_EQ(app.cursor, 1u);
  app.delete_char();  // removes all three bytes of 中
  EXPECT_EQ(app.input, "ab");
  EXPECT_EQ(app.cursor, 1u);

  type(U"😀");  // four bytes, inserted in the middle
  EXPECT_EQ(app.input, "a😀b");
  // The four bytes go in at 1, so the cursor ends at 5.
  EXPECT_EQ(app.cursor, 5u);
  left();
  EXPECT_EQ(app.cursor, 1u);
  right();
  right();
  right();  // stops at the end
  EXPECT_EQ(app.cursor, app.input.size());
}

TEST_F(AppEditorTest, EditsAtTheEdgesChangeNothing) {
  // An edit that removes nothing leaves popup_dismissed set; only a real deletion clears it.
  app.popup_dismissed = true;
  app.backspace();  // at 0
  EXPECT_TRUE(app.popup_dismissed);
  type(U"x");
  app.popup_dismissed = true;
  app.delete_char();  // at the end
  EXPECT_EQ(app.input, "x");
  EXPECT_TRUE(app.popup_dismissed);
  app.backspace();
  EXPECT_FALSE(app.popup_dismissed);
}

TEST_F(AppEditorTest, ACursorPastTheEndIsClampedNotTrusted) {
  app.input = "ab";
  // An index past the end is clamped to the input's size before each edit.
  app.cursor = 99;
  app.insert_char(U'c');
  EXPECT_EQ(app.input, "abc");
  EXPECT_EQ(app.cursor, 3u);
  app.cursor = 99;
  app.backspace();
  EXPECT_EQ(app.input, "ab");
  app.cursor = 99;
  app.delete_char();
  EXPECT_EQ(app.input, "ab");
  EXPECT_EQ(app.cursor, 2u);
}

TEST_F(AppEditorTest, PasteTurnsCarriageReturnsIntoLineFeeds) {
  app.paste("a\r\nb\rc");
  EXPECT_EQ(app.input, "a\nb\nc");
  EXPECT_EQ(app.cursor, 5u);
  app.cursor = 1;
  app.paste("\t\x1b");  // nothing else is filtered
  EXPECT_EQ(app.input, "a\t\x1b\nb\nc");
  // Two bytes go in at index 1, so the cursor ends at 3.
  EXPECT_EQ(app.cursor, 3u);
}

TEST(CharBoundaryTest, Table) {
  const std::string text = "a中b";  // bytes: a, 3 bytes, b
  struct Case {
    std::size_t at, prev, next;
  } cases[] = {{0, 0, 1}, {1, 0, 4}, {2, 1, 4}, {4, 1, 5}, {5, 4, 5}, {9, 4, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(prev_char_boundary(text, c.at), c.prev) << c.at;
    EXPECT_EQ(next_char_boundary(text, c.at), c.next) << c.at;
  }
}

TEST_F(AppEditorTest, CompletionAddsASpaceOnlyForCommandsThatTakeAnArgument) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/model", "/model "},
      {"/provider", "/provider "},
      {"/language", "/language "},
      {"/skill show", "/skill show "},
      {"/session resume", "/session resume "},
      {"/lang", "/lang"},
      {"/copy last", "/copy last"},
      {"/help", "/help"},
  };
  for (const auto& [command, expected] : cases) {
    app.input = "/x";
    app.cursor = 1;
    app.popup_dismissed = true;
    // Completion replaces the whole input with the command and puts the cursor at its end. "/lang"
    // gets no space while "/language" does, so the choice goes by the whole name.
    app.complete_command(SlashCommandInfo{command, "slash_help_desc"});
    EXPECT_EQ(app.input, expected);
    EXPECT_EQ(app.cursor, expected.size());
    EXPECT_FALSE(app.popup_dismissed);
  }
}

TEST_F(AppEditorTest, HistoryKeepsNonBlankInputsWithoutRepeatingTheNewest) {
  // The second "x" repeats the newest and "  " is blank, so both are dropped. " x" is kept as it
  // stands, untrimmed.
  for (std::string text : {"x", "x", "  ", "y", " x"}) app.push_history(text);
  EXPECT_EQ(app.history, (std::vector<std::string>{"x", "y", " x"}));

  // The three earlier entries and 201 more make 204. The oldest four go to keep 200, so "2" is
  // first.
  for (int i = 1; i <= 201; ++i) app.push_history(std::to_string(i));
  ASSERT_EQ(app.history.size(), 200u);
  EXPECT_EQ(app.history.front(), "2");
  EXPECT_EQ(app.history.back(), "201");
}

TEST_F(AppEditorTest, BrowsingGivesTheDraftBack) {
  app.push_history("a");
  app.push_history("b");
  // The first step back saves the text being edited as the draft. Stepping forward past the newest
  // gives that draft back and clears both index and draft.
  EXPECT_EQ(app.history_prev("zz"), "b");
  EXPECT_EQ(app.history_prev("b"), "a");
  EXPECT_EQ(app.history_prev("a"), std::nullopt);  // stays at the oldest
  EXPECT_EQ(app.history_next(), "b");
  EXPECT_EQ(app.history_next(), "zz");
  EXPECT_FALSE(app.history_index);
  EXPECT_FALSE(app.history_draft);
  EXPECT_EQ(app.history_next(), std::nullopt);

  // An edit while browsing ends it and drops the draft.
  EXPECT_EQ(app.history_prev(""), "b");
  app.insert_char(U'q');
  EXPECT_EQ(app.history_next(), std::nullopt);

  // Without a draft, Down past the newest gives the empty text.
  EXPECT_EQ(app.history_prev("draft"), "b");
  app.history_draft.reset();
  EXPECT_EQ(app.history_next(), "");

  App empty;
  // An empty history gives nothing and saves no draft.
  EXPECT_EQ(empty.history_prev("x"), std::nullopt);
  EXPECT_FALSE(empty.history_draft);
}

TEST_F(AppEditorTest, InputHeightCountsLinesWithinThreeToTen) {
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"", 3},
      {"one", 3},
      {"a\nb", 4},
      {"1\n2\n3\n4\n5\n6\n7\n8", 10},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11", 10},
      {"a\n", 4}};
  // The height is the line count plus 2 for the borders, held within 3 to 10. "a\n" has two lines,
  // so 4.
  for (const auto& [text, height] : cases) EXPECT_EQ(App::input_height(text), height) << text;
}

TEST(InputLinesTest, SplitsAtEveryLineFeed) {
  EXPECT_EQ(input_lines("").size(), 1u);
  // Only line feeds split; a carriage return stays in its line. A trailing line feed leaves an
  // empty last line, and empty text gives one line.
  const auto lines = input_lines("a\r\n\nb\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].plain(), "a\r");
  EXPECT_EQ(lines[1].plain(), "");
  EXPECT_EQ(lines[2].plain(), "b");
  EXPECT_EQ(lines[3].plain(), "");
}

TEST(CursorPositionTest, FollowsDisplayColumnsAndStaysInsideTheBox) {
  const std::string text = "ab\n中x";
  struct Case {
    std::string_view text;
    std::size_t cursor;
    term::Rect area;
    term::Position expected;
  } cases[] = {
      {text, text.size(), {0, 20, 40, 5}, {4, 22}},
      {text, text.size(), {0, 20, 40, 3}, {4, 21}},  // the second line scrolls into the one row
      {text, 1, {0, 20, 40, 5}, {2, 21}},
      {"", 7, {3, 4, 10, 3}, {4, 5}},      // an empty input: top-left inside, whatever the index
      {"a\tb", 2, {0, 0, 40, 3}, {9, 1}},  // a tab reaches the next stop of 8
      {"\x1b", 1, {0, 0, 40, 3}, {7, 1}},  // a control shows as six columns of escape
      {"abc", 3, {0, 0, 2, 2}, {0, 0}},    // no inner area: the box's corner
  };
  for (const Case& c : cases) {
    EXPECT_EQ(App::cursor_position(c.text, c.cursor, c.area), c.expected)
        << c.text << " @" << c.cursor;
  }
}

TEST(CursorPositionTest, ALongLineScrollsSidewaysWithTheCursor) {
  // The cursor column never passes the ninth, so it stays on the last inner column while the line
  // scrolls under it.
  const term::Rect box{0, 0, 12, 3};  // 10 columns inside
  const std::string line(30, 'x');
  for (std::size_t cursor = 0; cursor <= line.size(); ++cursor) {
    const term::Position at = App::cursor_position(line, cursor, box);
    EXPECT_EQ(at.x, 1 + std::min<std::size_t>(cursor, 9)) << cursor;
    EXPECT_EQ(at.y, 1);
  }
}

}  // namespace
}  // namespace kavro::tui
