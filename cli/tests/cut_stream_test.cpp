// A model answer whose stream stops early (a proxy or a server that gave up between two chunks
// and closed the body cleanly) must fail the turn in print mode rather than be printed, stored
// and reported as a success; an answer the service did finish stays a success, also without
// the end marker some compatible servers leave out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using nlohmann::json;
using testing::openai_chunk;
using testing::report;
using testsupport::HttpTestResponse;
using testsupport::write_file;

std::string anthropic_event(const char* name, const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
}

std::string anthropic_text(const char* text) {
  return anthropic_event("content_block_delta",
                         {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

class CutStreamTest : public testing::KavroTest {
 protected:
  void use_anthropic_provider() {
    write_file(home() / ".config/kavro/config.toml",
               fmt::format("[defaults]\nprovider = \"anthropic\"\nmodel = \"claude-test\"\n"
                           "[providers.anthropic]\nbase_url = \"{}/v1\"\napi_key = \"a-key\"\n",
                           server_.base_url()));
  }
};

TEST_F(CutStreamTest, AnswerCutOffFailsTheTurnAndIsNotStored) {
  const struct {
    const char* name;
    bool anthropic_style;
    std::vector<std::string> body;
    std::string error;  // the model client's error, which print mode reports
  } cases[] = {
      {"OpenAI style: no finish_reason and no [DONE]",
       false,
       {openai_chunk({{"content", "The first half"}}), openai_chunk({{"content", " of it"}})},
       "failed to parse streaming response: the answer was cut off (the response ended without "
       "a finish_reason or [DONE])"},
      {"Anthropic style: no message_delta and no message_stop",
       true,
       {anthropic_text("The first half"), anthropic_text(" of it")},
       "failed to parse streaming response: the answer was cut off (the response ended without "
       "message_delta or message_stop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anthropic_style) use_anthropic_provider();
    server_.enqueue(HttpTestResponse::sse(c.body));
    const auto run = kavro({"-p", "explain"});
    EXPECT_EQ(run.status, 1) << report(run);
    // What arrived was shown as it came; the failed turn gets no final newline.
    EXPECT_EQ(run.out, "The first half of it");
    EXPECT_EQ(run.err, "Error: agent turn failed\n\nCaused by:\n    0: LLM error: " + c.error +
                           "\n    1: " + c.error + "\n")
        << report(run);
    const auto sessions = stored_sessions();
    ASSERT_FALSE(sessions.empty());
    // Only the prompt: the fragment is not kept as the answer.
    ASSERT_EQ(sessions[0].messages.size(), 1u);
    EXPECT_EQ(sessions[0].messages[0].role, session::Role::kUser);
  }
}

// A service that gives up inside the stream says why; the user reads that, not only that the
// answer broke off.
TEST_F(CutStreamTest, ServicesOwnErrorInsideTheStreamIsShown) {
  const struct {
    const char* name;
    bool anthropic_style;
    std::vector<std::string> body;
    std::string out;
    std::string error;
  } cases[] = {
      {"Anthropic style: error event after text",
       true,
       {anthropic_text("The first half"),
        anthropic_event("error",
                        {{"type", "error"},
                         {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       "The first half",
       "failed to parse streaming response: the answer was cut off (the response ended without "
       "message_delta or message_stop): overloaded_error: Overloaded"},
      {"Anthropic style: error event alone",
       true,
       {anthropic_event("error",
                        {{"type", "error"},
                         {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       "",
       "failed to parse streaming response: the answer was cut off (the response ended without "
       "message_delta or message_stop): overloaded_error: Overloaded"},
      {"OpenAI style: error chunk after text",
       false,
       {openai_chunk({{"content", "The first half"}}),
        "data: " +
            json{{"error", {{"message", "The server had an error"}, {"type", "server_error"}}}}
                .dump() +
            "\n\n"},
       "The first half",
       "failed to parse streaming response: missing field `choices` at line 1 column 69: "
       "server_error: The server had an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anthropic_style) {
      use_anthropic_provider();
    } else {
      use_custom_provider(server_);
    }
    server_.enqueue(HttpTestResponse::sse(c.body));
    const auto run = kavro({"-p", "explain"});
    EXPECT_EQ(run.status, 1) << report(run);
    EXPECT_EQ(run.out, c.out);
    // (The OpenAI-style chunk is also logged as a warning before it.)
    EXPECT_TRUE(run.err.ends_with("Error: agent turn failed\n\nCaused by:\n    0: LLM error: " +
                                  c.error + "\n    1: " + c.error + "\n"))
        << report(run);
  }
}

TEST_F(CutStreamTest, AnswerTheServiceFinishedWithoutTheEndMarkerIsASuccess) {
  const struct {
    const char* name;
    bool anthropic_style;
    std::vector<std::string> body;
  } cases[] = {
      {"OpenAI style: finish_reason, no [DONE]",
       false,
       {openai_chunk({{"content", "The whole"}}), openai_chunk({{"content", " answer"}}, "stop")}},
      {"Anthropic style: message_delta, no message_stop",
       true,
       {anthropic_text("The whole"), anthropic_text(" answer"),
        anthropic_event("message_delta",
                        {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anthropic_style) use_anthropic_provider();
    server_.enqueue(HttpTestResponse::sse(c.body));
    const auto run = kavro({"-p", "explain"});
    EXPECT_EQ(run.status, 0) << report(run);
    EXPECT_EQ(run.out, "The whole answer\n");
    EXPECT_EQ(run.err, "");
    const auto sessions = stored_sessions();
    ASSERT_FALSE(sessions.empty());
    ASSERT_EQ(sessions[0].messages.size(), 2u);
    EXPECT_EQ(sessions[0].messages[1].role, session::Role::kAssistant);
    EXPECT_EQ(sessions[0].messages[1].content.text, "The whole answer");
  }
}

}  // namespace
}  // namespace kavro::cli
