// The renderer's cost per keystroke: the bytes and the time to write a frame in which one
// character changed, next to a full repaint of the same screen. A keystroke should cost a few
// dozen bytes whatever the screen holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kavro/term/block.hpp"
#include "kavro/term/layout.hpp"
#include "kavro/term/paragraph.hpp"
#include "kavro/term/renderer.hpp"
#include "kavro/term/terminal.hpp"

namespace {

using namespace kavro::term;

// A screen like the chat's: a bordered pane full of mixed text, an input box and a status bar.
void paint(Buffer& buf, const std::string& input) {
  const auto rows = split_vertical(
      buf.area(), {Constraint::min(5), Constraint::length(3), Constraint::length(1)});
  std::vector<Line> lines;
  for (int i = 0; i < 200; ++i) {
    lines.emplace_back(
        i % 3 == 0 ? "> a question about the code, line " + std::to_string(i)
                   : "the answer \xe4\xb8\xad\xe6\x96\x87 with some words " + std::to_string(i),
        i % 3 == 0 ? Style{}.with_fg(Color::kGreen) : Style{});
  }
  Paragraph{.text = Text(std::move(lines)), .block = Block{.title = Line(" kavro ")}, .wrap = true}
      .render(rows[0], buf);
  Paragraph{.text = Text::raw(input), .block = Block{.title = Line(" input ")}}.render(rows[1],
                                                                                       buf);
  buf.set_string(0, rows[2].y, "idle | session 0123 | 10 in / 20 out", Style{});
}

void BM_OneCharacterChange(benchmark::State& state) {
  const Rect area{0, 0, static_cast<std::uint16_t>(state.range(0)),
                  static_cast<std::uint16_t>(state.range(1))};
  Buffer before(area);
  paint(before, "hello worl");
  Buffer after(area);
  paint(after, "hello world");
  std::string out;
  for (auto _ : state) {
    out.clear();
    render_diff(before, after, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OneCharacterChange)->Args({80, 24})->Args({200, 60});

void BM_FullRepaint(benchmark::State& state) {
  const Rect area{0, 0, static_cast<std::uint16_t>(state.range(0)),
                  static_cast<std::uint16_t>(state.range(1))};
  const Buffer blank(area);
  Buffer frame(area);
  paint(frame, "hello world");
  std::string out;
  for (auto _ : state) {
    out.clear();
    render_diff(blank, frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullRepaint)->Args({80, 24})->Args({200, 60});

// A whole keystroke frame through the terminal object: paint, compare, write (to /dev/null).
void BM_TerminalFrameOneCharacter(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto w = static_cast<std::uint16_t>(state.range(0));
  const auto h = static_cast<std::uint16_t>(state.range(1));
  Terminal term(fd, [w, h] {
    return std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError>(std::pair{w, h});
  });
  std::size_t bytes = 0;
  bool toggle = false;
  for (auto _ : state) {
    toggle = !toggle;
    const std::string input = toggle ? "hello world" : "hello worl";
    if (!term.draw([&](Frame& f) {
          paint(f.buffer(), input);
          f.set_cursor_position(Position{static_cast<std::uint16_t>(1 + input.size()),
                                         static_cast<std::uint16_t>(h - 3)});
        })) {
      state.SkipWithError("draw failed");
      break;
    }
    bytes = term.last_write_size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  ::close(fd);
}
BENCHMARK(BM_TerminalFrameOneCharacter)->Args({80, 24})->Args({200, 60});

}  // namespace
