// What the agent itself costs per model round: a 25-round turn (24 rounds that each call a
// trivial tool, then the answer) against a loopback model service that answers at once. The
// figure per round holds the HTTP exchange (with the loopback server's own work), stream
// parsing, the tool call and the two write-through saves; a second benchmark replays only
// those saves, so the difference is the client's own time per round. The turn runs at the
// start of a session and late in one (1,000 earlier messages), to show what the session's
// length adds: the request that carries it, and nothing in the saves.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavro/agent/agent.hpp"
#include "kavro/config/config.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/support/log.hpp"
#include "kavro/support/uuid.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/approval.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kavro::testsupport::HttpTestResponse;

constexpr int kRounds = 25;

std::string data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

HttpTestResponse tool_round(int i) {
  return HttpTestResponse::sse(
      {data({{"choices",
              {{{"delta",
                 {{"tool_calls",
                   {{{"index", 0},
                     {"id", "call_" + std::to_string(i)},
                     {"type", "function"},
                     {"function",
                      {{"name", "list_dir"}, {"arguments", R"({"path":"."})"}}}}}}}}}}}}),
       data({{"choices", json::array()},
             {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}}),
       "data: [DONE]\n\n"});
}

HttpTestResponse answer_round() {
  return HttpTestResponse::sse(
      {data({{"choices", {{{"delta", {{"content", "All done."}}}}}}}), "data: [DONE]\n\n"});
}

// `n` earlier messages of a realistic shape, as a long session has them.
kavro::session::Session earlier_session(const fs::path& workspace, std::size_t n) {
  auto s = kavro::session::Session::create(workspace);
  for (std::size_t i = 0; s.messages.size() < n; ++i) {
    switch (i % 3) {
      case 0:
        s.push_message(kavro::session::Role::kUser, "look at file " + std::to_string(i));
        break;
      case 1:
        s.push_assistant("Reading it.",
                         std::vector<kavro::session::ToolCallRecord>{
                             {"old_" + std::to_string(i), "read", R"({"path":"a"})"}});
        break;
      default:
        s.push_message(kavro::session::Role::kTool, std::string(200, 'x'), std::nullopt,
                       "old_" + std::to_string(i - 1));
    }
  }
  return s;
}

// The loopback service, a two-file workspace, the agent and its store. `on_shm` puts the
// database on /dev/shm, so saves pay no disk sync.
struct Rig {
  explicit Rig(bool on_shm) {
    kavro::support::configure_logging(*kavro::support::LogFilter::parse("off"),
                                      std::make_shared<spdlog::sinks::null_sink_mt>());
    fs::path db_dir = dir.path();
    if (on_shm) {
      const char* old = std::getenv("TMPDIR");
      const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv("TMPDIR", "/dev/shm", 1);
      shm_dir.emplace();
      saved ? (void)::setenv("TMPDIR", saved->c_str(), 1) : (void)::unsetenv("TMPDIR");
      db_dir = shm_dir->path();
    }
    workspace = dir.path() / "ws";
    kavro::testsupport::write_file(workspace / "a.txt", "a");
    kavro::testsupport::write_file(workspace / "b.txt", "b");

    auto loaded = std::make_shared<kavro::config::LoadedConfig>();
    loaded->config = kavro::config::Config::make_default();
    loaded->config.providers["local"] =
        kavro::config::ProviderConfig{.api_key = "k",
                                      .api_key_env = std::nullopt,
                                      .base_url = server.base_url() + "/v1",
                                      .api_style = "openai",
                                      .tool_format = std::nullopt};
    loaded->cwd = workspace;
    auto provider = kavro::llm::create_provider_named(loaded->config, "local");
    auto opened = kavro::session::SessionStore::open(db_dir / "sessions.db");
    if (!provider || !opened) return;
    store = *opened;
    agent = kavro::agent::Agent::create(
        loaded, std::make_shared<kavro::agent::ModelCell>("bench-model"), *provider, "local",
        kavro::tools::ToolContext{workspace, loaded,
                                  std::make_shared<kavro::tools::AutoApprover>()},
        nullptr);
  }

  // One whole turn; false when it failed.
  bool run_turn(kavro::session::Session& session) {
    for (int i = 1; i < kRounds; ++i) server.enqueue(tool_round(i));
    server.enqueue(answer_round());
    return agent->run_turn(session, *store, "list the files again and again").has_value();
  }

  kavro::testsupport::NoProxy no_proxy;
  kavro::testsupport::TempDir dir;
  std::optional<kavro::testsupport::TempDir> shm_dir;
  fs::path workspace;
  kavro::testsupport::HttpTestServer server;
  std::shared_ptr<kavro::session::SessionStore> store;
  std::shared_ptr<kavro::agent::Agent> agent;
};

void set_per_round(benchmark::State& state) {
  state.counters["per_round"] = benchmark::Counter(
      kRounds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arg 0: the database in a temporary folder on disk (0) or on /dev/shm (1); arg 1: the
// messages the session holds before the turn.
void BM_AgentToolTurn(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  if (!rig.agent) return state.SkipWithError("set-up failed");
  const auto earlier = earlier_session(rig.workspace, static_cast<std::size_t>(state.range(1)));
  if (!rig.store->save(earlier)) return state.SkipWithError("save failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto session = earlier;
    state.ResumeTiming();
    if (!rig.run_turn(session)) return state.SkipWithError("turn failed");
  }
  set_per_round(state);
}
BENCHMARK(BM_AgentToolTurn)
    ->ArgsProduct({{0, 1}, {0, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Only the saves of such a turn: the session it leaves, saved again message by message as the
// turn saved it. The turn's figure minus this one is the agent's own cost.
void BM_SavesOfOneTurn(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  if (!rig.agent) return state.SkipWithError("set-up failed");
  auto finished = kavro::session::Session::create(rig.workspace);
  if (!rig.run_turn(finished)) return state.SkipWithError("turn failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto session = kavro::session::Session::create(rig.workspace);
    auto messages = finished.messages;
    for (auto& m : messages) m.id = kavro::support::new_uuid_v4();
    state.ResumeTiming();
    for (auto& m : messages) {
      session.messages.push_back(std::move(m));
      if (!rig.store->save(session)) return state.SkipWithError("save failed");
    }
  }
  set_per_round(state);
}
BENCHMARK(BM_SavesOfOneTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
