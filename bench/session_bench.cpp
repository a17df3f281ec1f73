// The write-through store saves the session after every message. These figures show what a
// save after one appended message (the newest one replaced, so the size stays put) and a
// load cost for sessions of 10 to 5,000 messages, on a real file: a save writes only what
// changed, so its cost should not grow with the session.
//
// BM_ResumedTurn runs the built program: one print-mode turn on a stored session of 10 to
// 5,000 messages (`kavro -r ID -p`) against a turn on a new session (`kavro -p`), run in turn
// so machine noise hits both, with medians of wall time and the bytes the resumed turn adds to
// the database's write-ahead log. What still grows with the session is the model request,
// which carries the whole conversation. The program is $KAVRO_BINARY, by default the kavro
// beside the folder of this benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kavro/session/store.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/uuid.hpp"
#include "kavro/testsupport/http_test_server.hpp"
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

std::filesystem::path kavro_binary() {
  if (const char* set = std::getenv("KAVRO_BINARY"); set != nullptr) return set;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "kavro";
}

// Wall time of one run in milliseconds; nullopt when it did not succeed.
std::optional<double> run_kavro(const std::filesystem::path& program, std::vector<std::string> args,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  kavro::support::SpawnOptions spawn;
  spawn.program = program.string();
  spawn.args = std::move(args);
  spawn.env_set = env;
  spawn.env_remove = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                      "HTTPS_PROXY", "ALL_PROXY",   "all_proxy"};
  spawn.stdin_mode = kavro::support::Stdio::kNull;
  spawn.stdout_mode = kavro::support::Stdio::kNull;
  spawn.stderr_mode = kavro::support::Stdio::kNull;
  spawn.kill_on_drop = true;
  const auto start = std::chrono::steady_clock::now();
  auto child = kavro::support::ChildProcess::spawn(spawn);
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ResumedTurn(benchmark::State& state) {
  const auto program = kavro_binary();
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError(("no kavro at " + program.string() + "; set KAVRO_BINARY").c_str());
    return;
  }
  kavro::testsupport::TempDir dir;
  const auto home = dir.path() / "home";
  const auto work = dir.path() / "work";
  std::filesystem::create_directories(work);
  kavro::testsupport::HttpTestServer server;  // 127.0.0.1 only
  kavro::testsupport::write_file(home / ".config/kavro/config.toml",
                                 "[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\n"
                                 "[providers.custom]\nbase_url = \"" +
                                     server.base_url() +
                                     "/v1\"\n"
                                     // No compaction: the turn alone is measured.
                                     "[agent]\ncontext_window_tokens = 10000000\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"CUSTOM_API_KEY", "test-key"}};
  const auto answer = [&server] {
    server.enqueue(kavro::testsupport::HttpTestResponse::sse(
        {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Fixed.\"}}]}\n\n",
         "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
         "data: [DONE]\n\n"}));
  };

  const auto db = home / ".local/share/kavro/sessions.db";
  Session stored = make_session(static_cast<std::size_t>(state.range(0)));
  stored.cwd = work;
  {
    auto store = SessionStore::open(db);
    if (!store || !(*store)->save(stored)) {
      state.SkipWithError("cannot store the session");
      return;
    }
  }
  const std::vector<std::string> fresh_args = {"--cwd", work.string(), "-p", "hi"};
  const std::vector<std::string> resumed_args = {"--cwd",   work.string(), "-r",
                                                 stored.id, "-p",          "hi"};

  // The log bytes of one resumed turn, with a reader holding a snapshot that includes a frame
  // of the log, so no checkpoint can restart or remove it meanwhile.
  double log_bytes = 0;
  {
    sqlite3* pin = nullptr;
    const std::string wal = db.string() + "-wal";
    const bool pinned =
        sqlite3_open(db.c_str(), &pin) == SQLITE_OK &&
        sqlite3_exec(pin, "PRAGMA user_version = 1; BEGIN; SELECT count(*) FROM sessions", nullptr,
                     nullptr, nullptr) == SQLITE_OK;
    const auto before = pinned ? std::filesystem::file_size(wal) : 0;
    answer();
    const bool ran = run_kavro(program, resumed_args, env).has_value();
    if (pinned) log_bytes = static_cast<double>(std::filesystem::file_size(wal) - before);
    sqlite3_close(pin);
    if (!pinned || !ran) {
      state.SkipWithError("the measured turn failed");
      return;
    }
  }

  std::vector<double> fresh_ms, resumed_ms;
  for (auto _ : state) {
    answer();
    answer();
    const bool fresh_first = fresh_ms.size() % 2 == 0;
    std::optional<double> fresh, resumed;
    if (fresh_first) fresh = run_kavro(program, fresh_args, env);
    resumed = run_kavro(program, resumed_args, env);
    if (!fresh_first) fresh = run_kavro(program, fresh_args, env);
    if (!fresh || !resumed) {
      state.SkipWithError("a run failed");
      break;
    }
    fresh_ms.push_back(*fresh);
    resumed_ms.push_back(*resumed);
    state.SetIterationTime(*resumed / 1000);
  }
  state.counters["fresh_ms"] = median(fresh_ms);
  state.counters["resumed_ms"] = median(resumed_ms);
  state.counters["ratio"] = median(resumed_ms) / std::max(median(fresh_ms), 1e-9);
  state.counters["log_KiB"] = log_bytes / 1024;
}

BENCHMARK(BM_SaveAfterAppend)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
// Each iteration adds a turn to the session; 20 of them change its length by 40 messages.
BENCHMARK(BM_ResumedTurn)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
