// A whole turn against a loopback model service while the workspace changes under the tools:
// a file that grep and definition listed turns into a link to a secret outside before it is
// opened, and read is asked for a FIFO. Neither the model nor the session ever sees the
// secret, and the turn never waits on the FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "agent_fixture.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::agent::testing {
namespace {

using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using json = nlohmann::json;

std::string openai_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// One model reply that calls the given tools, as (id, name, arguments).
HttpTestResponse calls(const std::vector<std::tuple<std::string, std::string, json>>& list) {
  json tool_calls = json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [id, name, args] = list[i];
    tool_calls.push_back({{"index", i},
                          {"id", id},
                          {"type", "function"},
                          {"function", {{"name", name}, {"arguments", args.dump()}}}});
  }
  return HttpTestResponse::sse({
      openai_data(
          {{"choices", {{{"delta", {{"role", "assistant"}, {"tool_calls", tool_calls}}}}}}}),
      "data: [DONE]\n\n",
  });
}

class SearchRaceTurnTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config_.providers["local"] = config::ProviderConfig{.api_key = "test-key",
                                                        .api_key_env = std::nullopt,
                                                        .base_url = server_.base_url() + "/v1/",
                                                        .api_style = "openai",
                                                        .tool_format = std::nullopt};
  }
  void TearDown() override {
    tools::set_search_open_hook({});
    AgentTest::TearDown();
  }

  testsupport::NoProxy no_proxy_;
  HttpTestServer server_;
};

TEST_F(SearchRaceTurnTest, ASwappedFileOrAFifoNeverReachesTheModelOrTheSession) {
  const auto outside = root() / "outside";
  testsupport::write_file(outside / "secret.rs", "fn target() { secret }\n");
  testsupport::write_file(workspace_ / "a.rs", "fn target() { inside }\n");
  testsupport::write_file(workspace_ / "b.rs", "fn target() {}\n");
  ASSERT_EQ(::mkfifo((workspace_ / "pipe").c_str(), 0600), 0);
  // Each time a search is about to open a.rs it has become a link to the secret. Any other
  // open makes it a plain file again, so the later walks list it as a file once more and
  // both tools meet the swap.
  int swaps = 0;
  bool swapped = false;
  tools::set_search_open_hook([&](int dir, const char* name) {
    if (swapped) {
      ASSERT_EQ(::unlinkat(dir, "a.rs", 0), 0);
      testsupport::write_file(workspace_ / "a.rs", "fn target() { inside }\n");
      swapped = false;
    }
    if (std::string_view(name) != "a.rs") return;
    ++swaps;
    swapped = true;
    ASSERT_EQ(::unlinkat(dir, name, 0), 0);
    ASSERT_EQ(::symlinkat((outside / "secret.rs").c_str(), dir, name), 0);
  });

  server_.enqueue(calls({{"c1", "grep", {{"pattern", "target"}}}}));
  server_.enqueue(calls({{"c2", "definition", {{"symbol", "target"}}}}));
  server_.enqueue(calls({{"c3", "read", {{"path", "pipe"}}}}));
  server_.enqueue(HttpTestResponse::sse({
      openai_data({{"choices", {{{"delta", {{"content", "Done."}}}}}}}),
      "data: [DONE]\n\n",
  }));
  auto cfg = loaded();
  auto provider = llm::create_provider_named(cfg->config, "local");
  ASSERT_TRUE(provider.has_value());
  auto agent = Agent::create(cfg, model_, *provider, "local",
                             context(cfg, std::make_shared<tools::AutoApprover>()), nullptr);

  auto turn = std::async(std::launch::async, [&] {
    return agent->run_turn(session_, *store_, "Where is target?", {}, sender_);
  });
  if (turn.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the turn waited on the FIFO";
    const support::UniqueFd writer(::open((workspace_ / "pipe").c_str(), O_RDWR | O_CLOEXEC));
  }
  const auto result = turn.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_GE(swaps, 2);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const json last = json::parse(requests.back().body);
  std::vector<std::string> results;
  for (const auto& m : last["messages"]) {
    if (m["role"] == "tool") results.push_back(m["content"].get<std::string>());
  }
  EXPECT_EQ(results, (std::vector<std::string>{"b.rs:1:fn target() {}\n", "b.rs:1:fn target() {}",
                                               "IO error: pipe is a FIFO, not a regular file"}));
  for (const auto& row : rows()) {
    EXPECT_EQ(row.find("secret"), std::string::npos) << row;
    EXPECT_EQ(row.find("inside"), std::string::npos) << row;
  }
  expect_saved_as_in_memory();
}

}  // namespace
}  // namespace kavro::agent::testing
