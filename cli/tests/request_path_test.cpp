// The request path of a run as a user meets it: the rounds of a turn share one kept-alive
// connection, a service that drops connections between rounds is still answered, libcurl is
// loaded only by runs that talk to a model, and a success status over something that is no
// event stream ends the run with an error instead of an empty answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using nlohmann::json;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using testsupport::write_file;

HttpTestResponse read_call(int round) {
  return tool_call("read", {{"path", "notes.txt"}}, fmt::format("call_{}", round));
}

class RequestPathTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    write_file(work_ / "notes.txt", "remember the milk\n");
  }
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
      HttpTestResponse response = round < 4 ? read_call(round) : text_answer({"The milk."});
      response.close_after = c.close_between_rounds;
      server.enqueue(std::move(response));
    }
    use_custom_provider(server);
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
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"},
                                             {"session", "list"},
                                             {"config", "show"},
                                             {"mcp", "list"},
                                             {"--verbose", "session", "list"},
                                             {"help"},
                                             {"--version"}}) {
    const auto run = kavro(args, testing::with_env(trace));
    EXPECT_EQ(run.status, 0) << args[0] << "\n" << report(run);
    EXPECT_EQ(run.err.find("libcurl"), std::string::npos) << args[0];
  }
  server_.enqueue(text_answer({"hi"}));
  const auto run = kavro({"-p", "hello"}, testing::with_env(trace));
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
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions.front().messages.size(), 1u);
  EXPECT_EQ(sessions.front().messages[0].role, session::Role::kUser);
}

}  // namespace
}  // namespace kavro::cli
