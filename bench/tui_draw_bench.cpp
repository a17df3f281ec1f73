// Drawing the full-screen interface with a long transcript: a whole frame, a frame after a
// keystroke, a frame after streamed text, the first frame after a resize (which wraps the
// whole transcript again), and the bytes a turn writes once the transcript has scrolled. The
// keystroke frame should cost the same for 100 and 100,000 lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "kavro/term/buffer.hpp"
#include "kavro/term/terminal.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/app_context.hpp"

namespace {

using kavro::tui::App;
using kavro::tui::AppContext;

AppContext make_context() {
  auto config = std::make_shared<kavro::config::LoadedConfig>();
  config->cwd = "/work/demo";
  auto [sender, receiver] = kavro::support::make_channel<kavro::agent::AgentEvent>();
  // The title reads both name cells every frame, as the interface does.
  auto model = std::make_shared<kavro::agent::ModelCell>("gpt-4o");
  kavro::agent::AgentParts parts;
  parts.provider_name = "openai";
  parts.config = config;
  parts.model = model;
  auto agent = kavro::agent::Agent::from_parts(std::move(parts));
  return AppContext{.agent = std::move(agent),
                    .session = std::make_shared<kavro::tui::SharedSession>(
                        kavro::session::Session::create("/work/demo")),
                    .store = nullptr,
                    .config = std::move(config),
                    .model_lock = std::move(model),
                    .gate = kavro::tools::ApprovalGate(),
                    .events = std::move(receiver)};
}

// A conversation of `lines` transcript lines: quoted prompts, tool lines, and answers of
// English and Chinese text, some longer than a row.
std::unique_ptr<App> make_app(std::size_t lines) {
  kavro::texts::init_language("en-US");
  auto app = std::make_unique<App>();
  const kavro::term::Style green = kavro::term::Style{}.with_fg(kavro::term::Color::kGreen);
  for (std::size_t i = 1; app->transcript.size() < lines; ++i) {
    switch (i % 4) {
      case 0:
        app->transcript.push_back({"> please look at file " + std::to_string(i), green});
        break;
      case 1:
        app->transcript.push_back(
            {"The function parses the header, then walks every entry of the table and checks "
             "its length against the limit before it copies anything. " +
                 std::to_string(i),
             {}});
        break;
      case 2:
        app->transcript.push_back(
            {"这个函数先解析头部，然后遍历表中的每一项，在复制之前检查长度。", {}});
        break;
      default:
        app->transcript.push_back({"[tool:read:ok] src/main.cpp\t(120 lines)", {}});
        break;
    }
  }
  return app;
}

// An app of `lines` transcript lines, drawn once into a 120 by 40 buffer.
struct Screen {
  explicit Screen(std::size_t lines) : app(make_app(lines)) { draw(); }
  void draw() {
    buf.reset();
    app->draw(frame, ctx, {}, /*running=*/false);
    benchmark::DoNotOptimize(buf);
  }

  std::unique_ptr<App> app;
  AppContext ctx = make_context();
  kavro::term::Buffer buf{kavro::term::Rect{0, 0, 120, 40}};
  kavro::term::Frame frame{buf};
};

// A typed "x"; the input starts again once it is longer than `limit`.
void type_x(App& app, std::size_t limit) {
  app.insert_char(U'x');
  if (app.input.size() > limit) {
    app.input.clear();
    app.cursor = 0;
  }
}

void BM_Frame(benchmark::State& state) {
  Screen screen(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) screen.draw();
}
BENCHMARK(BM_Frame)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A typed character, then the frame that shows it.
void BM_KeystrokeFrame(benchmark::State& state) {
  Screen screen(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    type_x(*screen.app, 200);
    screen.draw();
  }
}
BENCHMARK(BM_KeystrokeFrame)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A typed character through the whole path: the frame, then the renderer's comparison with the
// previous frame and its write (to /dev/null). "bytes" is what reaches the terminal.
void BM_KeystrokeToTerminal(benchmark::State& state) {
  const auto app = make_app(static_cast<std::size_t>(state.range(0)));
  AppContext ctx = make_context();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kavro::term::Terminal terminal(fd, [] {
    return std::expected<std::pair<std::uint16_t, std::uint16_t>, kavro::term::TermError>(
        std::pair<std::uint16_t, std::uint16_t>{120, 40});
  });
  auto paint = [&](kavro::term::Frame& frame) { app->draw(frame, ctx, {}, /*running=*/false); };
  (void)terminal.draw(paint);
  std::size_t bytes = 0;
  for (auto _ : state) {
    type_x(*app, 60);
    if (!terminal.draw(paint)) state.SkipWithError("write failed");
    bytes = terminal.last_write_size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  ::close(fd);
}
BENCHMARK(BM_KeystrokeToTerminal)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A streamed fragment joining a long answer, then the frame that shows it.
void BM_StreamFrame(benchmark::State& state) {
  Screen screen(10'000);
  screen.app->transcript.push_back({"", {}});
  screen.draw();
  std::size_t n = 0;
  for (auto _ : state) {
    screen.app->transcript.append_to_last(++n % 16 == 0 ? "streamed words,\n" : "streamed words, ");
    screen.draw();
  }
}
BENCHMARK(BM_StreamFrame)->Unit(benchmark::kMicrosecond);

// A turn once the transcript has scrolled, on a 100 by 30 terminal: the submitted prompt and
// the empty answer line shift the chat pane by two rows, then a 40-line answer arrives in one
// piece and shifts it again. "bytes_per_scrolled_frame" is what one of those frames writes and
// "bytes_per_turn" what both write, averaged over all turns run. Every turn's answer differs from
// the one before, as a real one would.
void BM_ScrolledTurnToTerminal(benchmark::State& state) {
  static const char* const kSentences[] = {
      "The parser reads the header first and keeps the offsets of every section it finds.",
      "Each entry is checked against the limit before anything is copied into the buffer.",
      "When the length field is larger than what is left, the entry is rejected as broken.",
      "This keeps a short file from making the loop read past the end of the mapped data.",
      "The tests cover an empty table, a table of one entry and a table cut in the middle.",
      "A second pass resolves the names, since a name may point to a later section.",
      "Errors carry the offset of the entry, so the message says where the file went wrong.",
      "Nothing is written until every entry has passed, so a bad file leaves no half state.",
      "I would keep the check in one place and call it from both the reader and the writer.",
      "That also makes it easy to add a fuzz target that feeds random tables to the parser.",
      "The change is small: one function, two call sites and a handful of table tests.",
  };
  constexpr std::size_t kSentenceCount = std::size(kSentences);
  const auto app = make_app(200);
  AppContext ctx = make_context();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kavro::term::Terminal terminal(fd, [] {
    return std::expected<std::pair<std::uint16_t, std::uint16_t>, kavro::term::TermError>(
        std::pair<std::uint16_t, std::uint16_t>{100, 30});
  });
  // The loop draws "running" from its work in flight; here each turn says when it runs.
  bool running = false;
  auto paint = [&](kavro::term::Frame& frame) { app->draw(frame, ctx, {}, running); };
  (void)terminal.draw(paint);
  const kavro::term::Style green = kavro::term::Style{}.with_fg(kavro::term::Color::kGreen);
  std::size_t turn = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++turn;
    app->transcript.push_back({"> explain the table check, part " + std::to_string(turn), green});
    app->show_turn_started();
    running = true;
    if (!terminal.draw(paint)) state.SkipWithError("write failed");
    bytes += terminal.last_write_size();
    std::string answer;
    for (std::size_t i = 0; i < 40; ++i) {
      answer += kSentences[(turn * 3 + i) % kSentenceCount];
      answer += '\n';
    }
    app->transcript.append_to_last(answer);
    if (!terminal.draw(paint)) state.SkipWithError("write failed");
    bytes += terminal.last_write_size();
    running = false;
    app->status = kavro::tui::Status::idle();
    if (!terminal.draw(paint)) state.SkipWithError("write failed");
  }
  const auto turns = static_cast<double>(turn);
  state.counters["bytes_per_turn"] = static_cast<double>(bytes) / turns;
  state.counters["bytes_per_scrolled_frame"] = static_cast<double>(bytes) / turns / 2;
  ::close(fd);
}
BENCHMARK(BM_ScrolledTurnToTerminal)->Unit(benchmark::kMicrosecond);

// A resize: every line is wrapped again for the new width.
void BM_ResizeFrame(benchmark::State& state) {
  const auto app = make_app(10'000);
  AppContext ctx = make_context();
  kavro::term::Buffer wide(kavro::term::Rect{0, 0, 120, 40});
  kavro::term::Buffer narrow(kavro::term::Rect{0, 0, 100, 40});
  kavro::term::Frame wide_frame(wide);
  kavro::term::Frame narrow_frame(narrow);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    app->draw(flip ? wide_frame : narrow_frame, ctx, {}, /*running=*/false);
    benchmark::DoNotOptimize(flip ? wide : narrow);
  }
}
BENCHMARK(BM_ResizeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
