// The diffing renderer and the terminal object. A small screen model replays the bytes written,
// so the tests check what a terminal would show, not just which bytes came out.
#include "kavro/term/renderer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "kavro/support/utf8.hpp"
#include "kavro/term/terminal.hpp"
#include "kavro/term/width.hpp"

namespace kavro::term {
namespace {

// Just enough of a terminal to replay the renderer's output: CUP, SGR, ED 2, cursor visibility
// and UTF-8 text with the layer's own character widths. Like a real terminal it blanks the other
// half of a wide character written over, so writing half a character shows.
struct Screen {
  Buffer cells;
  Cell pen;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool cursor_visible = true;

  explicit Screen(Rect area) : cells(area) {}

  void sgr(const std::vector<int>& p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      switch (p[i]) {
        case 0:
          pen = Cell{};
          break;
        case 1:
          pen.modifier = pen.modifier | Modifier::kBold;
          break;
        case 22:
          pen.modifier = pen.modifier & ~Modifier::kBold;
          break;
        case 4:
          pen.modifier = pen.modifier | Modifier::kUnderlined;
          break;
        case 24:
          pen.modifier = pen.modifier & ~Modifier::kUnderlined;
          break;
        case 39:
          pen.fg.reset();
          break;
        case 49:
          pen.bg.reset();
          break;
        case 59:
          pen.underline_color.reset();
          break;
        case 38:
        case 48:
        case 58: {
          ASSERT_LT(i + 2, p.size());
          ASSERT_EQ(p[i + 1], 5);
          const Color c{static_cast<std::uint8_t>(p[i + 2])};
          (p[i] == 38 ? pen.fg : p[i] == 48 ? pen.bg : pen.underline_color) = c;
          i += 2;
          break;
        }
        default:
          FAIL() << "unexpected SGR " << p[i];
      }
    }
  }

  void apply(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      if (bytes[pos] == '\x1b') {
        ASSERT_EQ(bytes[pos + 1], '[');
        std::size_t i = pos + 2;
        const bool priv = bytes[i] == '?';
        if (priv) ++i;
        std::vector<int> params{0};
        while (bytes[i] == ';' || (bytes[i] >= '0' && bytes[i] <= '9')) {
          if (bytes[i] == ';')
            params.push_back(0);
          else
            params.back() = params.back() * 10 + (bytes[i] - '0');
          ++i;
        }
        const char f = bytes[i];
        pos = i + 1;
        if (priv) {
          ASSERT_EQ(params[0], 25);
          cursor_visible = f == 'h';
        } else if (f == 'H') {
          y = static_cast<std::uint16_t>(params[0] - 1);
          x = static_cast<std::uint16_t>(params[1] - 1);
        } else if (f == 'm') {
          sgr(params);
        } else if (f == 'J') {
          ASSERT_EQ(params[0], 2);
          cells.reset();
        } else {
          FAIL() << "unexpected sequence " << f;
        }
        continue;
      }
      if (bytes[pos] == '\r') {
        x = cells.area().x;
        ++pos;
        continue;
      }
      if (bytes[pos] == '\n') {
        ASSERT_LT(y + 1, cells.area().bottom()) << "a line feed would scroll";
        ++y;
        ++pos;
        continue;
      }
      const std::size_t start = pos;
      const char32_t cp = support::decode_utf8(bytes, pos);
      ASSERT_FALSE(support::is_control_char(cp)) << "control character written";
      const int w = char_width(cp);
      ASSERT_GT(w, 0);
      ASSERT_LE(x + w, cells.area().width) << "write past the right edge";
      Cell c = pen;
      c.symbol = std::string(bytes.substr(start, pos - start));
      // Zero-width followers are part of the cell's symbol.
      while (pos < bytes.size() && bytes[pos] != '\x1b') {
        std::size_t p = pos;
        const char32_t next = support::decode_utf8(bytes, p);
        if (support::is_control_char(next) || char_width(next) != 0) break;
        c.symbol.append(bytes.substr(pos, p - pos));
        pos = p;
      }
      // A terminal blanks what is left of a wide character when either half is written over.
      if (cells.at(x, y).symbol.empty() && x > cells.area().x) {
        cells.at(static_cast<std::uint16_t>(x - 1), y) = Cell{};
      }
      const auto end = static_cast<std::uint16_t>(x + w);
      if (end < cells.area().right() && cells.at(end, y).symbol.empty()) cells.at(end, y) = Cell{};
      cells.at(x, y) = c;
      if (w == 2) {
        Cell cont = pen;
        cont.symbol.clear();
        cells.at(static_cast<std::uint16_t>(x + 1), y) = cont;
      }
      x = static_cast<std::uint16_t>(x + w);
    }
  }
};

TEST(RenderDiff, WritesOnlyChangedCells) {
  Buffer prev(Rect{0, 0, 10, 4});
  Buffer next = prev;
  std::string out;
  render_diff(prev, next, out);
  EXPECT_EQ(out, "");

  next.set_string(4, 2, "x", Style{});
  render_diff(prev, next, out);
  EXPECT_EQ(out, "\x1b[3;5Hx");

  // Neighbouring cells share one cursor move; the look is set once and reset at the end.
  out.clear();
  next.set_string(0, 0, "ab", Style{}.with_fg(Color::kCyan).add(Modifier::kBold));
  render_diff(prev, next, out);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[1;38;5;6mab\x1b[3;5H\x1b[22;39mx");

  // A wide character is written once, and the cell after it follows without a move.
  out.clear();
  Buffer wide(Rect{0, 0, 10, 1});
  wide.set_string(0, 0,
                  "\xe4\xb8\xad"
                  "z",
                  Style{}.with_bg(Color::kBlack).with_underline_color(Color::kRed));
  render_diff(Buffer(Rect{0, 0, 10, 1}), wide, out);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[48;5;0;58;5;1m\xe4\xb8\xadz\x1b[49;59m");
}

TEST(RenderDiff, RandomFramesReplayToTheSameScreen) {
  const std::vector<std::string> words = {"a",         "bc",          "\xe4\xb8\xad\xe6\x96\x87",
                                          "e\xcc\x81", " ",           "\xf0\x9f\x98\x80",
                                          "xyz",       "\xe2\x94\x80"};
  const std::vector<Style> styles = {
      Style{}, Style{}.with_fg(Color::kRed), Style{}.with_bg(Color::kCyan).add(Modifier::kBold),
      Style{}.add(Modifier::kUnderlined).with_underline_color(Color::kGray),
      Style{}.remove(Modifier::kBold).with_fg(Color::kDarkGray)};
  std::mt19937 rng(1234);
  const Rect area{0, 0, 17, 5};
  Screen screen(area);
  Buffer prev(area);
  for (int frame = 0; frame < 300; ++frame) {
    Buffer next = prev;
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const auto x = static_cast<std::uint16_t>(rng() % area.width);
      const auto y = static_cast<std::uint16_t>(rng() % area.height);
      next.set_string(x, y, words[rng() % words.size()], styles[rng() % styles.size()]);
    }
    std::string out;
    render_diff(prev, next, out);
    screen.apply(out);
    if (screen.cells != next) {
      for (std::uint16_t cy = 0; cy < area.height; ++cy) {
        for (std::uint16_t cx = 0; cx < area.width; ++cx) {
          const Cell& a = screen.cells.at(cx, cy);
          const Cell& b = next.at(cx, cy);
          EXPECT_EQ(a, b) << "cell " << cx << "," << cy << " shown '" << a.symbol << "' drawn '"
                          << b.symbol << "'";
        }
      }
      FAIL() << "frame " << frame << " output " << out;
    }
    EXPECT_EQ(screen.pen, Cell{}) << "look not reset after the frame";
    prev = std::move(next);
  }
}

// The cells where `shown` differs from `drawn`, one per line; empty when they are equal.
std::string differences(const Buffer& shown, const Buffer& drawn) {
  std::string out;
  const Rect area = drawn.area();
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      const Cell& a = shown.at(x, y);
      const Cell& b = drawn.at(x, y);
      if (a != b) {
        out += "cell " + std::to_string(x) + "," + std::to_string(y) + " shown '" + a.symbol +
               "' drawn '" + b.symbol + "'" + (a.symbol == b.symbol ? " (look differs)" : "") +
               "\n";
      }
    }
  }
  return out;
}

// Shows `prev`, renders the change to `next`, and checks the screen then shows `next` in the
// default look. Returns the bytes written.
std::string replayed_change(const Buffer& prev, const Buffer& next) {
  Screen screen(prev.area());
  screen.cells = prev;
  std::string out;
  render_diff(prev, next, out);
  screen.apply(out);
  EXPECT_EQ(differences(screen.cells, next), "") << "output " << out;
  EXPECT_EQ(screen.pen, Cell{}) << "look not reset after the frame";
  return out;
}

const Style kRed = Style{}.with_fg(Color::kRed);
const std::string kWide = "\xe4\xb8\xad";   // 中
const std::string kWide2 = "\xe6\x96\x87";  // 文

// Unchanged cells between two changes on a row are written again when that is shorter than the
// cursor move over them, counting the look changes they need; anything else is jumped over.
TEST(RenderDiff, ShortUnchangedRunsAreWrittenThrough) {
  struct Put {
    std::uint16_t x;
    std::uint16_t y;
    std::string text;
    Style style{};
  };
  struct Case {
    const char* name;
    std::vector<Put> before;
    std::vector<Put> after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the blank between two changed words",
       {{0, 0, "aaaa bbbb"}},
       {{0, 0, "cccc dddd"}},
       "\x1b[1;1Hcccc dddd"},
      {"an unchanged word between changes",
       {{0, 0, "a xy b"}},
       {{0, 0, "c xy d"}},
       "\x1b[1;1Hc xy d"},
      {"a gap longer than the move",
       {{0, 1, "a        b"}},
       {{0, 1, "c        d"}},
       "\x1b[2;1Hc\x1b[2;10Hd"},
      {"a gap in the look the changed cells have",
       {{0, 0, "a b", kRed}},
       {{0, 0, "c d", kRed}},
       "\x1b[1;1H\x1b[38;5;1mc d\x1b[39m"},
      {"a gap whose look costs more than the move",
       {{0, 0, "a"}, {1, 0, " ", kRed}, {2, 0, "b"}},
       {{0, 0, "c"}, {1, 0, " ", kRed}, {2, 0, "d"}},
       "\x1b[1;1Hc\x1b[1;3Hd"},
      {"a gap that already has the next change's look",
       {{0, 0, "a"}, {1, 0, "  b", kRed}},
       {{0, 0, "c"}, {1, 0, "  d", kRed}},
       "\x1b[1;1Hc\x1b[38;5;1m  d\x1b[39m"},
      {"a wide character inside the gap",
       {{0, 0, "a" + kWide + "b"}},
       {{0, 0, "c" + kWide + "d"}},
       "\x1b[1;1Hc\x1b[1;4Hd"},
      {"a narrow cell before a wide one in the gap",
       {{0, 0, "a " + kWide + "b"}},
       {{0, 0, "c " + kWide + "d"}},
       "\x1b[1;1Hc\x1b[1;5Hd"},
      {"changed wide characters at both edges of the gap",
       {{0, 0, kWide + " " + kWide}},
       {{0, 0, kWide2 + " " + kWide2}},
       "\x1b[1;1H" + kWide2 + " " + kWide2},
      {"a combining mark in the gap",
       {{0, 0,
         "ae\xcc\x81"
         "b"}},
       {{0, 0,
         "ce\xcc\x81"
         "d"}},
       "\x1b[1;1Hc\x1b[1;3Hd"},
      {"a narrow cell after a wide one in the gap",
       {{0, 0, "a" + kWide + " b"}},
       {{0, 0, "c" + kWide + " d"}},
       "\x1b[1;1Hc\x1b[1;5Hd"},
      {"a gap up to a change in the last column, then the next row",
       {{6, 0, "ab c"}, {0, 1, "e"}},
       {{6, 0, "xb d"}, {0, 1, "f"}},
       "\x1b[1;7Hxb d\x1b[2;1Hf"},
      {"unchanged cells after the last change of a row, then the start of the next row",
       {{0, 0, "abc"}, {0, 1, "def"}},
       {{0, 0, "aXc"}, {0, 1, "Yef"}},
       "\x1b[1;2HX\r\nY"},
      {"the next row's unchanged border written again after CR LF",
       {{0, 0, "|abc"}, {0, 1, "|def"}},
       {{0, 0, "|aXc"}, {0, 1, "|Yef"}},
       "\x1b[1;3HX\r\n|Y"},
      {"a styled border costs its look change, so the row is reached by a move",
       {{0, 0, "|abc"}, {0, 1, "|", kRed}, {1, 1, "def"}},
       {{0, 0, "|aXc"}, {0, 1, "|", kRed}, {1, 1, "Yef"}},
       "\x1b[1;3HX\x1b[2;2HY"},
      {"two rows down is a move",
       {{0, 0, "abc"}, {0, 2, "def"}},
       {{0, 0, "aXc"}, {0, 2, "Yef"}},
       "\x1b[1;2HX\x1b[3;1HY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer prev(Rect{0, 0, 10, 3});
    for (const auto& p : c.before) prev.set_string(p.x, p.y, p.text, p.style);
    Buffer next(Rect{0, 0, 10, 3});
    for (const auto& p : c.after) next.set_string(p.x, p.y, p.text, p.style);
    EXPECT_EQ(replayed_change(prev, next), c.expected);
  }

  // A run of n blanks between two changes: written through while shorter than ESC [ 1 ; col H.
  for (std::uint16_t n = 1; n <= 10; ++n) {
    SCOPED_TRACE("gap of " + std::to_string(n));
    Buffer prev(Rect{0, 0, 20, 1});
    Buffer next = prev;
    prev.set_string(0, 0, "a" + std::string(n, ' ') + "b", Style{});
    next.set_string(0, 0, "c" + std::string(n, ' ') + "d", Style{});
    const std::string move = "\x1b[1;" + std::to_string(n + 2) + "H";
    const std::string gap = n < move.size() ? std::string(n, ' ') : move;
    EXPECT_EQ(replayed_change(prev, next), "\x1b[1;1Hc" + gap + "d");
  }
}

// Random frames of dense text that scrolls by a few rows, in a few looks and with wide and
// combined characters: the path where most changes come with short unchanged runs between them.
TEST(RenderDiff, RandomScrolledRowsReplayToTheSameScreen) {
  const std::vector<std::string> words = {
      "a",   "to",           "the",       "line",         "words",
      kWide, kWide2 + kWide, "e\xcc\x81", "\xe2\x94\x80", "\xf0\x9f\x98\x80"};
  const std::vector<Style> styles = {Style{},
                                     Style{},
                                     Style{},
                                     kRed,
                                     Style{}.with_bg(Color::kCyan).add(Modifier::kBold),
                                     Style{}.add(Modifier::kUnderlined)};
  std::mt19937 rng(20240607);
  const Rect area{0, 0, 23, 6};
  Screen screen(area);
  Buffer prev(area);
  auto random_row = [&](Buffer& buf, std::uint16_t y) {
    for (std::uint16_t x = 0; x < area.width; ++x) buf.at(x, y) = Cell{};
    std::uint16_t x = static_cast<std::uint16_t>(rng() % 3);
    while (x < area.width) {
      x = buf.set_string(x, y, words[rng() % words.size()], styles[rng() % styles.size()]);
      x = static_cast<std::uint16_t>(x + 1 + rng() % 3);  // blanks between words
    }
  };
  for (int frame = 0; frame < 2000; ++frame) {
    Buffer next = prev;
    switch (rng() % 3) {
      case 0: {  // scroll up by a few rows, new rows at the bottom
        const auto k = static_cast<std::uint16_t>(1 + rng() % 3);
        for (std::uint16_t y = 0; y < area.height; ++y) {
          if (y + k < area.height) {
            for (std::uint16_t x = 0; x < area.width; ++x) {
              next.at(x, y) = prev.at(x, static_cast<std::uint16_t>(y + k));
            }
          } else {
            random_row(next, y);
          }
        }
        break;
      }
      case 1:  // a few rows written anew
        for (int r = static_cast<int>(rng() % 3); r >= 0; --r) {
          random_row(next, static_cast<std::uint16_t>(rng() % area.height));
        }
        break;
      default:  // a few words written over
        for (int e = static_cast<int>(rng() % 6); e >= 0; --e) {
          next.set_string(static_cast<std::uint16_t>(rng() % area.width),
                          static_cast<std::uint16_t>(rng() % area.height),
                          words[rng() % words.size()], styles[rng() % styles.size()]);
        }
        break;
    }
    std::string out;
    render_diff(prev, next, out);
    screen.apply(out);
    const std::string diff = differences(screen.cells, next);
    ASSERT_EQ(diff, "") << "frame " << frame << " output " << out;
    ASSERT_EQ(screen.pen, Cell{}) << "frame " << frame;
    prev = std::move(next);
  }
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string written() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  Terminal::SizeQuery size_query() {
    return
        [this] { return std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError>(size_); };
  }
  int fds_[2] = {-1, -1};
  std::pair<std::uint16_t, std::uint16_t> size_{20, 4};
};

TEST_F(TerminalTest, FramesWriteOnlyWhatChanged) {
  {
    Terminal term(fds_[1], size_query());
    Screen screen(Rect{0, 0, 20, 4});
    auto paint = [](std::string text, std::optional<Position> cursor) {
      return [text, cursor](Frame& f) {
        f.buffer().set_string(0, 0, text, Style{});
        if (cursor) f.set_cursor_position(*cursor);
      };
    };
    // The first frame starts from a cleared screen and hides the cursor it does not place.
    ASSERT_TRUE(term.draw(paint("hello", std::nullopt)));
    std::string out = written();
    EXPECT_TRUE(out.starts_with("\x1b[0m\x1b[2J")) << out;
    EXPECT_TRUE(out.ends_with("\x1b[?25l")) << out;
    screen.apply(out);
    EXPECT_EQ(screen.cells, term.current());

    // The same frame again writes nothing at all.
    ASSERT_TRUE(term.draw(paint("hello", std::nullopt)));
    EXPECT_EQ(term.last_write_size(), 0u);
    EXPECT_EQ(written(), "");

    // One character changed, cursor shown: the cell, then the cursor.
    ASSERT_TRUE(term.draw(paint("hallo", Position{3, 2})));
    EXPECT_EQ(written(), "\x1b[1;2Ha\x1b[3;4H\x1b[?25h");
    // The cursor alone moves.
    ASSERT_TRUE(term.draw(paint("hallo", Position{4, 2})));
    EXPECT_EQ(written(), "\x1b[3;5H");
    ASSERT_TRUE(term.draw(paint("hallo", Position{4, 2})));
    EXPECT_EQ(written(), "");

    // A new size clears the screen and writes the frame whole.
    size_ = {10, 2};
    ASSERT_TRUE(term.draw(paint("hallo", std::nullopt)));
    out = written();
    EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1Hhallo\x1b[?25l");
    EXPECT_EQ(term.current().area(), (Rect{0, 0, 10, 2}));
    EXPECT_TRUE(term.cursor_hidden());
  }
  // Dropping the terminal writes nothing; the restore shows the cursor.
  EXPECT_EQ(written(), "");
}

TEST_F(TerminalTest, ErrorsComeBack) {
  {
    Terminal term(fds_[1], [] {
      return std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError>(
          std::unexpected(TermError{TermError::Kind::kIo, "read the terminal size", ENOTTY}));
    });
    const auto r = term.draw([](Frame&) {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("read the terminal size: ")) << r.error().message();
  }
  // kavro ignores SIGPIPE, so a reader that went away is a write error, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(fds_[0]);
  fds_[0] = ::open("/dev/null", O_RDONLY);
  Terminal term(fds_[1], size_query());
  const auto r = term.draw([](Frame& f) { f.buffer().set_string(0, 0, "x", Style{}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TermError::Kind::kIo);
}

}  // namespace
}  // namespace kavro::term
