// The write-through store saves the session after every message. These figures show what a
// save after one appended message (the newest one replaced, so the size stays put) and a
// load cost for sessions of 10 to 5,000 messages, on a real file: a save writes only what
// changed, so its cost should not grow with the session.
#include <benchmark/benchmark.h>

#include <string>

#include "kavro/session/store.hpp"
#include "kavro/support/uuid.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace {

using kavro::session::Role;
using kavro::session::Session;
using kavro::session::SessionStore;
using kavro::session::ToolCallRecord;

// A conversation of realistic shape: user prompts, assistant answers with tool calls, tool
// results of a few hundred bytes.
Session make_session(std::size_t n) {
  Session s = Session::create("/home/user/project");
  for (std::size_t i = 0; s.messages.size() < n; ++i) {
    switch (i % 3) {
      case 0:
        s.push_message(Role::kUser,
                       "Please look at src/main.cpp and fix the bug number " + std::to_string(i));
        break;
      case 1:
        s.push_assistant("Let me read the file first.",
                         std::vector<ToolCallRecord>{
                             {"call_" + std::to_string(i), "read", R"({"path":"src/main.cpp"})"}});
        break;
      default:
        s.push_message(Role::kTool, std::string(400, 'x'), std::nullopt,
                       "call_" + std::to_string(i - 1));
    }
  }
  return s;
}

void BM_SaveAfterAppend(benchmark::State& state) {
  kavro::testsupport::TempDir dir;
  auto store = SessionStore::open(dir.path() / "sessions.db");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  Session s = make_session(static_cast<std::size_t>(state.range(0)));
  if (!(*store)->save(s)) state.SkipWithError("save failed");
  for (auto _ : state) {
    state.PauseTiming();
    s.messages.pop_back();  // keep the size fixed: replace the newest message by a new one
    s.push_assistant("The bug is fixed.");
    state.ResumeTiming();
    if (!(*store)->save(s)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load(benchmark::State& state) {
  kavro::testsupport::TempDir dir;
  auto store = SessionStore::open(dir.path() / "sessions.db");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  const Session s = make_session(static_cast<std::size_t>(state.range(0)));
  if (!(*store)->save(s)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = (*store)->load(s.id);
    if (!loaded) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SaveAfterAppend)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
