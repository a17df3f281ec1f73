// Whole turns over real HTTP: the providers built from the configuration, a loopback model
// service in both wire styles, real file tools on a temporary workspace and the session
// database.
#include <thread>

#include "agent_fixture.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"

namespace kavro::agent::testing {
namespace {

using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;
using json = nlohmann::json;

// Two providers are registered, one for each wire style, both aimed at the loopback server with
// the key "test-key". notes.txt is seeded so the read tool has something to return.
class EndToEndTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    for (const std::string style : {"openai", "anthropic"}) {
      // The base URL ends in "/v1/", and requests must land on "/v1/chat/completions" and
      // "/v1/messages", so the provider has to join the path without doubling the slash.
      config_.providers[style + "-local"] =
          config::ProviderConfig{.api_key = "test-key",
                                 .api_key_env = std::nullopt,
                                 .base_url = server_.base_url() + "/v1/",
                                 .api_style = style,
                                 .tool_format = std::nullopt};
    }
    testsupport::write_file(workspace_ / "notes.txt", "hello\nworld\n");
  }

  // Builds the provider through the real factory from the loaded configuration. The AutoApprover
  // lets tool calls run without a confirmation step.
  std::shared_ptr<Agent> agent_for(const std::string& provider_name) {
    auto cfg = loaded();
    auto provider = llm::create_provider_named(cfg->config, provider_name);
    EXPECT_TRUE(provider.has_value());
    return Agent::create(cfg, model_, *provider, provider_name,
                         context(cfg, std::make_shared<tools::AutoApprover>()), nullptr);
  }

  // Members are built in declaration order, so no_proxy_ exists before the server and outlives it.
  testsupport::NoProxy no_proxy_;
  HttpTestServer server_;
};

// Frames one JSON chunk as a single server-sent event in the chat-completions style.
std::string openai_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
// Frames a named server-sent event, as the Anthropic-style stream sends them.
std::string anthropic_event(std::string_view name, const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
}

TEST_F(EndToEndTest, OpenAiStyleTurnReadsAFile) {
  // The tool call arrives split over two deltas that share index 0. Their arguments must be joined
  // into {"path":"notes.txt"}, and the usage comes in a chunk with an empty choices array.
  server_.enqueue(HttpTestResponse::sse({
      openai_data({{"choices", {{{"delta", {{"role", "assistant"}, {"content", "Let me "}}}}}}}),
      openai_data({{"choices", {{{"delta", {{"content", "read."}}}}}}}),
      openai_data({{"choices",
                    {{{"delta",
                       {{"tool_calls",
                         {{{"index", 0},
                           {"id", "call_1"},
                           {"type", "function"},
                           {"function", {{"name", "read"}, {"arguments", "{\"path\":"}}}}}}}}}}}}),
      openai_data({{"choices",
                    {{{"delta",
                       {{"tool_calls",
                         {{{"index", 0}, {"function", {{"arguments", "\"notes.txt\"}"}}}}}}}}}}}}),
      openai_data({{"choices", json::array()},
                   {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}),
      "data: [DONE]\n\n",
  }));
  server_.enqueue(HttpTestResponse::sse({
      openai_data({{"choices", {{{"delta", {{"content", "It says hello."}}}}}}}),
      openai_data({{"choices", json::array()},
                   {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 3}}}}),
      "data: [DONE]\n\n",
  }));
  auto agent = agent_for("openai-local");

  auto result = agent->run_turn(session_, *store_, "What is in notes.txt?", {}, sender_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Usage is summed over both requests: 10 + 20 = 30 input tokens and 5 + 3 = 8 output tokens.
  EXPECT_EQ(usage_text(*result), "30/8");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  const json first = json::parse(requests[0].body);
  EXPECT_EQ(first["model"], "test-model");
  // Ten tools are offered, with "task" last, so adding, removing or reordering agent tools changes
  // these two expectations.
  EXPECT_EQ(first["tools"].size(), 10u);
  EXPECT_EQ(first["tools"].back()["function"]["name"], "task");
  const json second = json::parse(requests[1].body);
  // The tool result is the last message of the second request and answers the call id from the
  // first stream.
  const json& tool_message = second["messages"].back();
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_EQ(tool_message["tool_call_id"], "call_1");
  EXPECT_NE(tool_message["content"].get<std::string>().find("hello"), std::string::npos);

  const auto saved = rows();
  ASSERT_EQ(saved.size(), 4u);
  // The text deltas join into "Let me read.", and the call is stored with its id, name and
  // assembled arguments.
  EXPECT_EQ(saved[1], R"(assistant: Let me read. [call_1 read {"path":"notes.txt"}])");
  EXPECT_EQ(saved[2], "tool(call_1): " + tool_message["content"].get<std::string>());
  EXPECT_EQ(saved[3], "assistant: It says hello.");
  const auto ev = events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[2], R"(call:read {"path":"notes.txt"})");
  EXPECT_EQ(ev.back(), "done:30/8");
  expect_saved_as_in_memory();
}

TEST_F(EndToEndTest, AnthropicStyleTurnWritesAFile) {
  // The tool_use block starts with an empty input object that is replaced by the two partial_json
  // pieces joined together.
  server_.enqueue(HttpTestResponse::sse({
      anthropic_event("message_start",
                      {{"type", "message_start"},
                       {"message", {{"id", "m1"}, {"usage", {{"input_tokens", 9}}}}}}),
      anthropic_event("content_block_start", {{"type", "content_block_start"},
                                              {"index", 0},
                                              {"content_block",
                                               {{"type", "tool_use"},
                                                {"id", "toolu_1"},
                                                {"name", "write"},
                                                {"input", json::object()}}}}),
      anthropic_event(
          "content_block_delta",
          {{"type", "content_block_delta"},
           {"index", 0},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"path\":\"out.txt\","}}}}),
      anthropic_event("content_block_delta", {{"type", "content_block_delta"},
                                              {"index", 0},
                                              {"delta",
                                               {{"type", "input_json_delta"},
                                                {"partial_json", "\"content\":\"written\"}"}}}}),
      anthropic_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
      anthropic_event("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", "tool_use"}}},
                                        {"usage", {{"input_tokens", 9}, {"output_tokens", 4}}}}),
      anthropic_event("message_stop", {{"type", "message_stop"}}),
  }));
  // This second stream has no message_start, so its usage comes only from message_delta.
  server_.enqueue(HttpTestResponse::sse({
      anthropic_event("content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", "Done."}}}}),
      anthropic_event("message_delta", {{"type", "message_delta"},
                                        {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}),
      anthropic_event("message_stop", {{"type", "message_stop"}}),
  }));
  auto agent = agent_for("anthropic-local");

  auto result = agent->run_turn(session_, *store_, "Write out.txt", {}, sender_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Input comes to 9 + 1 = 10, with the 9 repeated in the first message_delta counted once, and
  // output to 4 + 2 = 6.
  EXPECT_EQ(usage_text(*result), "10/6");
  // The write tool really creates the file in the temporary workspace.
  EXPECT_EQ(testsupport::read_file(workspace_ / "out.txt"), "written");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "test-key");
  // The tool result goes back as a tool_result block answering the tool_use id.
  EXPECT_NE(requests[1].body.find("\"tool_use_id\":\"toolu_1\""), std::string::npos)
      << requests[1].body;

  const auto saved = rows();
  ASSERT_EQ(saved.size(), 4u);
  // The assistant message has empty text, which leaves two spaces between "assistant:" and the
  // bracketed call.
  EXPECT_EQ(saved[1], R"(assistant:  [toolu_1 write {"path":"out.txt","content":"written"}])");
  EXPECT_TRUE(saved[2].starts_with("tool(toolu_1): ")) << saved[2];
  EXPECT_EQ(saved[3], "assistant: Done.");
  EXPECT_EQ(events().back(), "done:10/6");
  expect_saved_as_in_memory();
}

// The summarising request offers no tools, so it names no tool choice either: the service
// refuses a choice without tools, and every compaction would fall back to truncation. A turn's
// request still offers its tools and then the choice.
TEST_F(EndToEndTest, OpenAiStyleCompactionSendsNoToolChoice) {
  // A copy of openai-local set to the "functions" tool format, so the same checks run against the
  // functions and function_call keys.
  config_.providers["openai-functions"] = config_.providers["openai-local"];
  config_.providers["openai-functions"].tool_format = "functions";
  struct Case {
    std::string provider, tools_key, choice_key;
  };
  for (const Case& c : {Case{"openai-local", "tools", "tool_choice"},
                        Case{"openai-functions", "functions", "function_call"}}) {
    SCOPED_TRACE(c.provider);
    session_ = session::Session::create(workspace_);
    config_.agent.compaction_keep_messages = 2;
    for (const char* text : {"m0", "m1", "m2", "m3"}) {
      session_.push_message(session::Role::kUser, text);
    }
    // The server's request log builds up across loop passes, so this pass's requests start at
    // index before.
    const std::size_t before = server_.requests().size();
    server_.enqueue(
        HttpTestResponse::sse({openai_data({{"choices", {{{"delta", {{"content", "Summary."}}}}}}}),
                               "data: [DONE]\n\n"}));
    server_.enqueue(HttpTestResponse::sse(
        {openai_data({{"choices", {{{"delta", {{"content", "Hi."}}}}}}}), "data: [DONE]\n\n"}));
    auto agent = agent_for(c.provider);

    ASSERT_TRUE(agent->compact_session(session_, *store_).has_value());
    ASSERT_TRUE(agent->run_turn(session_, *store_, "next", {}, sender_).has_value());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string& summary = requests[before].body;
    EXPECT_EQ(summary.find("\"" + c.tools_key + "\""), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"" + c.choice_key + "\":"), std::string::npos) << summary;
    // In the summary body the messages array is followed directly by temperature, so neither tools
    // nor a choice sits between them.
    EXPECT_NE(summary.find("],\"temperature\":0.1,"), std::string::npos) << summary;
    const std::string& turn = requests[before + 1].body;
    // In the turn's body the tools follow the messages, and the "auto" choice follows the tools
    // array directly, just before temperature.
    const std::size_t tools = turn.find("],\"" + c.tools_key + "\":[");
    ASSERT_NE(tools, std::string::npos) << turn;
    EXPECT_NE(turn.find("}],\"" + c.choice_key + "\":\"auto\",\"temperature\":", tools),
              std::string::npos)
        << turn;
    // Summarised, not truncated.
    EXPECT_EQ(rows().front(),
              "user: [Context summary — earlier conversation compressed]\n\nSummary.");
  }
}

// Collects only the events already queued and never blocks, so an empty result means nothing
// arrived.
std::vector<std::string> drain(EventReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(event_text(*e));
  return out;
}

// A turn stopped while the model is still answering, then the next turn: each turn's events
// go to its own receiver, and what the stopped turn's model sends later reaches neither.
TEST_F(EndToEndTest, NothingOfAStoppedTurnReachesTheNextTurnsReceiver) {
  auto sent_first = std::make_shared<testsupport::Gate>();
  auto release = std::make_shared<testsupport::Gate>();
  // The first answer sends "first", signals the test, then holds until release opens before
  // sending "late" and the end marker.
  server_.enqueue(
      HttpTestResponse::sse({openai_data({{"choices", {{{"delta", {{"content", "first"}}}}}}})})
          .signal(sent_first)
          .wait(release)
          .send(openai_data({{"choices", {{{"delta", {{"content", "late"}}}}}}}))
          .send("data: [DONE]\n\n"));
  server_.enqueue(HttpTestResponse::sse(
      {openai_data({{"choices", {{{"delta", {{"content", "second"}}}}}}}), "data: [DONE]\n\n"}));
  auto agent = agent_for("openai-local");

  auto [first_tx, first_rx] = support::make_channel<AgentEvent>();
  std::optional<std::expected<std::optional<llm::TokenUsage>, AgentError>> first;
  // The turn runs on a jthread, so request_stop reaches run_turn through the stop_token it
  // receives. The sender moves into the thread.
  std::jthread turn([&, tx = std::move(first_tx)](std::stop_token stop) mutable {
    first = agent->run_turn(session_, *store_, "one", stop, std::move(tx));
  });
  // Receiving "text:first" proves the model is in the middle of its answer before the stop is
  // requested.
  auto shown = first_rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(event_text(*shown), "text:first");
  // The stop comes while the stream is still held open, and joining waits for run_turn to return
  // its cancelled error.
  turn.request_stop();
  turn.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().is_cancelled());
  // The first turn has already returned by the time the gate opens, so "late" is sent after the
  // turn has ended.
  release->open();  // the slow model now finishes its answer to nobody

  auto [second_tx, second_rx] = support::make_channel<AgentEvent>();
  auto second = agent->run_turn(session_, *store_, "two", {}, std::move(second_tx));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The second answer sends no usage chunk, so the done event shows "-".
  EXPECT_EQ(drain(second_rx), (std::vector<std::string>{"text:second", "done:-"}));
  EXPECT_EQ(drain(first_rx), std::vector<std::string>{});
  // The stopped turn leaves only its user message. The partial "first" answer is not stored.
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: one", "user: two", "assistant: second"}));
}

}  // namespace
}  // namespace kavro::agent::testing
