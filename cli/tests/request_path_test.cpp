// The request path of a run as a user meets it: the rounds of a turn share one kept-alive
// connection, a service that drops connections between rounds is still answered, libcurl is
// loaded only by runs that talk to a model, and a success status over something that is no
// event stream ends the run with an error instead of an empty answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavro/session/store.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using nlohmann::json;
using testing::run_kavro;
using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using testsupport::write_file;

std::string openai_chunk(const json& delta, const char* finish = nullptr) {
  json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + json{{"choices", json::array({choice})}}.dump() + "\n\n";
}

HttpTestResponse answer(const std::string& text) {
  return HttpTestResponse::sse({openai_chunk({{"content", text}}),
                                openai_chunk(json::object(), "stop"), "data: [DONE]\n\n"});
}

HttpTestResponse read_call(int round) {
  const json call = {{"index", 0},
                     {"id", fmt::format("call_{}", round)},
                     {"type", "function"},
                     {"function", {{"name", "read"}, {"arguments", R"({"path":"notes.txt"})"}}}};
  return HttpTestResponse::sse({openai_chunk({{"tool_calls", json::array({call})}}),
                                openai_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

class RequestPathTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    work_ = root() / "work";
    write_file(work_ / "notes.txt", "remember the milk\n");
    write_file(home() / ".config/kavro/config.toml",
               fmt::format("[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\n"
                           "[providers.custom]\nbase_url = \"{}/v1\"\n",
                           server_.base_url()));
    set_env("CUSTOM_API_KEY", "test-key");
  }

  testing::KavroRun kavro(std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    auto options = testing::with_env(std::move(env));
    options.cwd = work_;
    return run_kavro(std::move(args), options);
  }

  static std::string report(const testing::KavroRun& run) {
    return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" +
           run.err;
  }

  HttpTestServer server_;
  std::filesystem::path work_;
};

TEST_F(RequestPathTest, FiveRoundToolTurnAndTheConnectionsItOpens) {
  const struct {
    const char* name;
    bool keep_alive;
    bool close_between_rounds;  // without announcing it
    int connections;
  } cases[] = {
      {"kept alive", true, false, 1},
      {"closed silently after every round", true, true, 5},
      {"Connection: close", false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.set_keep_alive(c.keep_alive);
    for (int round = 0; round < 5; ++round) {
      HttpTestResponse response = round < 4 ? read_call(round) : answer("The milk.");
      response.close_after = c.close_between_rounds;
      server.enqueue(std::move(response));
    }
    write_file(home() / ".config/kavro/config.toml",
               fmt::format("[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\n"
                           "[providers.custom]\nbase_url = \"{}/v1\"\n",
                           server.base_url()));
    const auto run = kavro({"-p", "what do my notes say?"});
    EXPECT_EQ(run.status, 0) << report(run);
    EXPECT_EQ(run.out, "The milk.\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The last round carries every tool result, so every round got its answer.
    EXPECT_EQ(json::parse(requests[4].body)["messages"].size(), 1u + 1u + 4u * 2u);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST_F(RequestPathTest, LibcurlIsLoadedOnlyByRunsThatTalkToAModel) {
  // The dynamic loader names every object it loads on standard error.
  const std::vector<std::pair<std::string, std::string>> trace = {{"LD_DEBUG", "files"}};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"session", "list"}, {"config", "show"}, {"mcp", "list"}}) {
    const auto run = kavro(args, trace);
    EXPECT_EQ(run.status, 0) << args[0] << "\n" << report(run);
    EXPECT_EQ(run.err.find("libcurl"), std::string::npos) << args[0];
  }
  server_.enqueue(answer("hi"));
  const auto run = kavro({"-p", "hello"}, trace);
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "hi\n");
  EXPECT_NE(run.err.find("libcurl.so.4"), std::string::npos);
}

TEST_F(RequestPathTest, WebPageAtTheBaseUrlIsAnErrorNotAnEmptyAnswer) {
  server_.enqueue(
      HttpTestResponse::text(200, "OK", "<html><body>It works!</body></html>\n", "text/html"));
  const auto run = kavro({"-p", "hello"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("failed to parse streaming response: the response carried no stream "
                         "events (content type \"text/html\", a body starting "
                         "\"<html><body>It works!</body></html>\\n\")"),
            std::string::npos)
      << run.err;
  // Nothing was answered, so nothing but the prompt was saved.
  auto store = session::SessionStore::open(home() / ".local/share/kavro/sessions.db");
  ASSERT_TRUE(store.has_value());
  const auto sessions = (*store)->list_recent(10);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  ASSERT_EQ(sessions->front().messages.size(), 1u);
  EXPECT_EQ(sessions->front().messages[0].role, session::Role::kUser);
}

}  // namespace
}  // namespace kavro::cli
