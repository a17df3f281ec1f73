// Whole frames of the full-screen interface drawn into a cell buffer and compared row by row:
// the empty screen in both languages, wide characters, control characters and tabs, the command
// popup, the modal popups, the scrollbar, and the cursor in a long input; at 80x24 and narrow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "draw_parts.hpp"
#include "kavro/term/buffer.hpp"
#include "kavro/term/layout.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/app_context.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {
namespace {

using term::Color;
using term::Style;

// Builds a context with no store, a fresh event channel and a model cell; every frame drawn here
// reads it.
AppContext make_context() {
  auto config = std::make_shared<config::LoadedConfig>();
  config->cwd = "/work/demo";
  auto session = session::Session::create("/work/demo");
  // A fixed id keeps the status bar, and every snapshot showing it, the same from run to run.
  session.id = "5e551011-0000-4000-8000-000000000001";
  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();
  auto model = std::make_shared<agent::ModelCell>("gpt-4o");
  agent::AgentParts parts;
  parts.provider_name = "openai";
  parts.config = config;
  parts.model = model;
  auto agent = agent::Agent::from_parts(std::move(parts));
  return AppContext{.agent = std::move(agent),
                    .session = std::make_shared<SharedSession>(std::move(session)),
                    .store = nullptr,
                    .config = std::move(config),
                    .model_lock = std::move(model),
                    .gate = tools::ApprovalGate(),
                    .events = std::move(receiver)};
}

// Each test starts in English and ends with the locale back at "en", because some switch to zh-CN
// part way through.
class AppDrawTest : public ::testing::Test {
 protected:
  void SetUp() override { texts::init_language("en-US"); }
  void TearDown() override { texts::set_locale("en"); }

  struct Drawn {
    term::Buffer buf;
    std::optional<term::Position> cursor;
  };

  // Draws one frame into a buffer of exactly width by height at the origin, using the fixture's
  // context and running flag. The cursor is whatever position the frame set, or nullopt when the
  // app hid it.
  Drawn draw(App& app, std::uint16_t width, std::uint16_t height,
             std::vector<const SlashCommandInfo*> candidates = {}) {
    Drawn drawn{term::Buffer(term::Rect{0, 0, width, height}), std::nullopt};
    term::Frame frame(drawn.buf);
    app.draw(frame, ctx, candidates, running);
    drawn.cursor = frame.cursor_position();
    return drawn;
  }

  // Each row ends with a line feed, the same form the snapshot files hold.
  static std::string rows(const term::Buffer& buf) {
    std::string out;
    for (const std::string& row : buf.rows()) out += row + "\n";
    return out;
  }

  // Compares the frame's text with tests/snapshots/<name>.txt. With KAVRO_UPDATE_SNAPSHOTS set
  // the file is written instead, for a person to review in the diff.
  static void expect_snapshot(const term::Buffer& buf, const std::string& name) {
    // The path is built from the source file's own location, so the snapshots are found whatever
    // directory the tests run from.
    const std::filesystem::path file =
        std::filesystem::path(__FILE__).parent_path() / "snapshots" / (name + ".txt");
    const std::string actual = rows(buf);
    if (std::getenv("KAVRO_UPDATE_SNAPSHOTS") != nullptr) {
      std::filesystem::create_directories(file.parent_path());
      // Binary mode writes the rows byte for byte, with no line ending translation, so the
      // comparison below stays exact.
      std::ofstream(file, std::ios::binary) << actual;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    // An ASSERT inside a void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(in) << "missing snapshot " << file;
    const std::string expected{std::istreambuf_iterator<char>(in), {}};
    // The message prints the drawn frame and the expected one whole, as plain rows.
    EXPECT_TRUE(actual == expected) << "snapshot " << name << " differs; drawn:\n"
                                    << actual << "expected:\n"
                                    << expected;
  }

  AppContext ctx = make_context();
  App app;
  // What the loop's work says: a turn or a slash command runs.
  bool running = false;
};

// Every command whose completion matches a bare "/", in the popup's order.
std::vector<const SlashCommandInfo*> all_commands() { return slash_completions("/"); }

TEST_F(AppDrawTest, EmptyScreen80x24InBothLanguages) {
  Drawn frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "empty_80x24_en");
  // The input box is three rows at minimum, above the status bar on row 23, so it takes rows 20 to
  // 22. Its first inner cell is column 1, row 21.
  EXPECT_EQ(frame.cursor, (term::Position{1, 21}));

  // A new App is made after the switch, because the tagline line is added when an App is built;
  // the first one's stays English.
  texts::init_language("zh-CN");
  App zh;
  frame = draw(zh, 80, 24);
  expect_snapshot(frame.buf, "empty_80x24_zh");
}

TEST_F(AppDrawTest, EmptyScreenNarrowInBothLanguages) {
  Drawn frame = draw(app, 30, 12);
  expect_snapshot(frame.buf, "empty_30x12_en");

  texts::init_language("zh-CN");
  App zh;
  frame = draw(zh, 30, 12);
  expect_snapshot(frame.buf, "empty_30x12_zh");
}

// Two-column characters are wrapped by columns, so with "follow" on the newest row is the
// pane's bottom row.
TEST_F(AppDrawTest, WideCharactersWrapByColumnsAndFollowShowsTheLastRow) {
  app.transcript.push_back({"> 你好，请解释这个函数的作用", Style{}.with_fg(Color::kGreen)});
  app.transcript.push_back({std::string(), {}});
  for (int i = 0; i < 6; ++i) app.transcript.append_to_last("这是一个很长的中文回答，");
  app.transcript.append_to_last("最后一行");
  const Drawn frame = draw(app, 30, 12);
  expect_snapshot(frame.buf, "wide_30x12");
}

TEST_F(AppDrawTest, ControlCharactersAreShownEscapedAndTabsAsSpaces) {
  // The string is split after "\xc2\x9b" because a hex escape runs on through every hex digit that
  // follows, and "2J" would be swallowed into it.
  app.transcript.push_back(
      {"[tool:shell:ok] \x1b[31mred\x1b[0m\tdone\r\nnext\x07 \xc2\x9b"
       "2J",
       Style{}.with_fg(Color::kDarkGray)});
  app.transcript.push_back({"col\tumns\tline up", {}});
  app.input = "echo\tx\x1b";
  app.cursor = app.input.size();
  const Drawn frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "controls_80x24");
  // "echo" takes 4 columns, the tab reaches the stop at 8, "x" ends at 9 and the escape shows as
  // six columns, ending at 15. The inner offset of 1 then gives column 16.
  EXPECT_EQ(frame.cursor, (term::Position{16, 21}));
  // No cell may hold a byte below 0x20 or DEL; bytes of 0x80 and above still pass this check.
  for (const term::Cell& cell : frame.buf.content()) {
    for (unsigned char byte : cell.symbol) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f);
  }
  // Column 1 is just inside the border, and row 2 is the first pushed line below the tagline; it
  // keeps that line's dark gray.
  EXPECT_EQ(frame.buf.at(1, 2).fg, Color::kDarkGray);
}

TEST_F(AppDrawTest, CommandPopupShowsSixCandidatesAndFollowsTheSelection) {
  app.input = "/";
  app.cursor = 1;
  Drawn frame = draw(app, 80, 24, all_commands());
  expect_snapshot(frame.buf, "popup_80x24");
  // The selected row is black on cyan and bold, the text of the others gray.
  EXPECT_EQ(frame.buf.at(1, 13).bg, Color::kCyan);
  EXPECT_EQ(frame.buf.at(1, 13).fg, Color::kBlack);
  EXPECT_EQ(frame.buf.at(1, 14).fg, Color::kGray);
  EXPECT_EQ(frame.buf.at(0, 12).fg, Color::kDarkGray);  // the border
  // The cursor sits just after the typed "/", at column 2.
  EXPECT_EQ(frame.cursor, (term::Position{2, 21}));     // the popup does not hide the cursor

  // With six rows shown, index 8 lands in the last visible row, 13 + 5 = 18, with the list
  // starting at index 3.
  app.command_selected = 8;  // "/provider": the list scrolls so it stays in view
  frame = draw(app, 80, 24, all_commands());
  expect_snapshot(frame.buf, "popup_scrolled_80x24");
  EXPECT_EQ(frame.buf.at(1, 18).bg, Color::kCyan);
}

TEST_F(AppDrawTest, QuitAndCancelPopups) {
  app.prompt = Prompt::kQuit;
  Drawn frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "quit_80x24");
  EXPECT_FALSE(frame.cursor);

  app.prompt = Prompt::kCancel;
  // The cancel prompt is the one drawn while work runs.
  running = true;
  frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "cancel_80x24");
  EXPECT_FALSE(frame.cursor);
}

// Every cell of a modal popup, its border and title included, is yellow and bold.
TEST_F(AppDrawTest, ModalPopupsAreYellowAndBoldThroughout) {
  // The percents are the popup's share of the screen, given to centered_rect just as the app sizes
  // that popup.
  struct Case {
    const char* what;
    void (*set)(App&);
    std::uint16_t percent_x;
    std::uint16_t percent_y;
  } cases[] = {
      {"quit", [](App& a) { a.prompt = Prompt::kQuit; }, 60, 20},
      {"cancel", [](App& a) { a.prompt = Prompt::kCancel; }, 60, 20},
      {"approval",
       [](App& a) {
         a.pending_approval = PendingApproval{"shell", {{"command", "ls"}}};
       },
       70, 30},
  };
  for (const Case& c : cases) {
    App fresh;
    c.set(fresh);
    const Drawn frame = draw(fresh, 80, 24);
    // Every cell of the popup's rectangle is checked, border and title included.
    const term::Rect r = term::centered_rect(c.percent_x, c.percent_y, term::Rect{0, 0, 80, 24});
    ASSERT_FALSE(r.empty()) << c.what;
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
      for (std::uint16_t x = r.x; x < r.right(); ++x) {
        const term::Cell& cell = frame.buf.at(x, y);
        EXPECT_EQ(cell.fg, Color::kYellow) << c.what << " at " << x << "," << y;
        EXPECT_TRUE(term::has(cell.modifier, term::Modifier::kBold))
            << c.what << " at " << x << "," << y << " '" << cell.symbol << "'";
      }
    }
  }
}

TEST_F(AppDrawTest, ApprovalPopupFitsOrSaysHowMuchIsHidden) {
  running = true;
  app.pending_approval = PendingApproval{"shell", {{"command", "ls -la"}}};
  Drawn frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "approval_80x24");
  // A 70 percent box on 80 columns is 56 wide, so (80 − 56) / 2 = 12 is its left border column.
  EXPECT_EQ(frame.buf.at(12, 9).fg, Color::kYellow);

  std::string script;
  // Forty repetitions make a command far longer than the popup can show, so it has to say how much
  // is hidden, at 80x24 and again at 40x16.
  for (int i = 0; i < 40; ++i) script += "echo line " + std::to_string(i) + " && ";
  app.pending_approval = PendingApproval{"shell", {{"command", script}}};
  frame = draw(app, 80, 24);
  expect_snapshot(frame.buf, "approval_long_80x24");

  frame = draw(app, 40, 16);
  expect_snapshot(frame.buf, "approval_long_40x16");
}

TEST_F(AppDrawTest, ScrollbarFollowsTheOffset) {
  for (int i = 1; i <= 40; ++i) app.transcript.push_back({"line " + std::to_string(i), {}});
  Drawn frame = draw(app, 40, 12);
  expect_snapshot(frame.buf, "scrollbar_follow_40x12");
  EXPECT_TRUE(app.follow);
  // With the tagline there are 41 lines and the pane shows 6 rows: 12 rows less 3 for input, 1 for
  // status and 2 for borders. Following therefore gives 41 − 6 = 35.
  EXPECT_EQ(app.scroll, 41u - 6u);

  app.follow = false;  // Home
  app.scroll = 0;
  frame = draw(app, 40, 12);
  expect_snapshot(frame.buf, "scrollbar_top_40x12");
  EXPECT_FALSE(app.follow);

  // Text arriving while scrolled up leaves the view where it is.
  app.transcript.push_back({"line 41", {}});
  (void)draw(app, 40, 12);
  EXPECT_EQ(app.scroll, 0u);
  EXPECT_FALSE(app.follow);
  // Removing the extra line brings the count back to 41, so the clamp below is to 35 again.
  app.transcript.pop_back();

  // An offset past the end is clamped to the last full page, and reaching the end turns following
  // back on.
  app.scroll = 1000;  // scrolled past the end: clamped, and following again
  (void)draw(app, 40, 12);
  EXPECT_EQ(app.scroll, 35u);
  EXPECT_TRUE(app.follow);
}

TEST_F(AppDrawTest, LongInputKeepsTheCursorInView) {
  // Twelve long lines plus "tail" make 13 lines, more than the ten-row cap on the input box.
  for (int i = 0; i < 12; ++i)
    app.input += "line " + std::to_string(i) + " " + std::string(50, 'w') + "\n";
  app.input += "tail";
  app.cursor = app.input.size();
  Drawn frame = draw(app, 40, 16);
  expect_snapshot(frame.buf, "long_input_end_40x16");
  // The box takes rows 5 to 14 above the status bar on row 15, so its last inner row is 13. The
  // view scrolls to keep "tail" there, with the cursor after its 4 columns at x = 5.
  EXPECT_EQ(frame.cursor, (term::Position{5, 13}));

  app.cursor = app.input.find('\n');  // the end of the first, long line
  frame = draw(app, 40, 16);
  expect_snapshot(frame.buf, "long_input_first_line_40x16");
  EXPECT_EQ(frame.cursor, (term::Position{38, 6}));
}

TEST_F(AppDrawTest, CursorIsHiddenWhileATurnRunsBehindAPopupOrInTheBlinksOffPhase) {
  struct Case {
    const char* what;
    void (*set)(App&);
    std::string_view title;
    bool running = false;
  } cases[] = {
      {"idle", [](App&) {}, " Input (Enter=send"},
      {"running", [](App&) {}, " Generating", true},
      {"approval",
       [](App& a) {
         a.pending_approval = PendingApproval{"shell", {}};
       },
       " Approval"},
      {"quit", [](App& a) { a.prompt = Prompt::kQuit; }, " Quit"},
      // The cancel prompt names itself even while an approval is drawn.
      {"cancel over approval",
       [](App& a) {
         a.prompt = Prompt::kCancel;
         a.pending_approval = PendingApproval{"shell", {}};
       },
       " Cancel generation"},
      {"blink off", [](App& a) { a.cursor_visible = false; }, " Input (Enter=send"},
  };
  for (const Case& c : cases) {
    App fresh;
    c.set(fresh);
    running = c.running;
    // The input box's title names the state that hides or shows the cursor.
    EXPECT_TRUE(input_title(fresh, c.running).starts_with(c.title)) << c.what;
    const Drawn frame = draw(fresh, 80, 24);
    // Only the idle case shows a cursor; even idle loses it while the blink is off.
    EXPECT_EQ(frame.cursor.has_value(), std::string_view(c.what) == "idle") << c.what;
  }
  // A box narrower than three cells shows no cursor.
  running = false;
  // A box 2 columns wide has no inner column to put the cursor in.
  const Drawn narrow = draw(app, 2, 24);
  EXPECT_FALSE(narrow.cursor);
}

TEST_F(AppDrawTest, StatusBarShowsAQuestionMarkWhileTheSessionIsBusy) {
  Drawn frame = draw(app, 80, 24);
  EXPECT_TRUE(frame.buf.rows()[23].starts_with("status: idle | session: 5e551011-"));
  // The lock is held until the end of the test, so the draw below finds the session taken and
  // shows "?" in place of its id.
  std::lock_guard busy(ctx.session->mutex);
  // The largest 32-bit count is printed in full. The screen is 120 wide so the tokens part still
  // fits the row.
  app.total_input_tokens = 4'294'967'295u;
  frame = draw(app, 120, 24);
  EXPECT_TRUE(
      frame.buf.rows()[23].starts_with("status: idle | session: ? | tokens: in=4294967295 out=0"));
}

TEST(ApprovalBodyTest, LongArgumentsGiveUpRowsAndSayHowManyAreHidden) {
  texts::init_language("en-US");
  auto texts = [](const std::vector<term::Line>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.plain());
    return out;
  };
  const PendingApproval small{"shell", {{"command", "ls"}}};
  EXPECT_EQ(texts(approval_body_rows(small, 60, 5)),
            (std::vector<std::string>{"Approve tool `shell`?", "", R"({"command":"ls"})", "",
                                      "[y] approve  [n] deny  [a] always approve"}));
  // Blank separators go first.
  EXPECT_EQ(texts(approval_body_rows(small, 60, 3)),
            (std::vector<std::string>{"Approve tool `shell`?", R"({"command":"ls"})",
                                      "[y] approve  [n] deny  [a] always approve"}));

  // The JSON of 200 x's is 12 + 200 + 2 = 214 characters, five rows of 50. Of 5 rows the title and
  // hints take 2 and the notice 1, leaving 2 shown and 3 hidden.
  const PendingApproval big{"shell", {{"command", std::string(200, 'x')}}};
  auto rows = texts(approval_body_rows(big, 50, 5));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "Approve tool `shell`?");
  EXPECT_EQ(rows[1], R"({"command":")" + std::string(38, 'x'));
  EXPECT_EQ(rows[2], std::string(50, 'x'));
  EXPECT_EQ(rows[3], "… 3 more lines not shown");  // 214 characters are five rows of 50
  EXPECT_EQ(rows[4], "[y] approve  [n] deny  [a] always approve");

  // With one row left only the hints show.
  EXPECT_EQ(texts(approval_body_rows(big, 50, 1)),
            (std::vector<std::string>{"[y] approve  [n] deny  [a] always approve"}));

  // A tool name that looks like a placeholder stays as it is.
  const PendingApproval odd{"{args}", {{"a", 1}}};
  // Braces in the tool name are put into the title as they stand, not taken as a placeholder of
  // the text.
  EXPECT_EQ(texts(approval_body_rows(odd, 60, 5))[0], "Approve tool `{args}`?");
  EXPECT_EQ(texts(approval_body_rows(odd, 60, 5))[2], R"({"a":1})");
}

}  // namespace
}  // namespace kavro::tui
