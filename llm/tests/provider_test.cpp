// Both providers against a real HTTP server on 127.0.0.1: the bytes they send, the events
// they hand out, how they fail, how fast they stop, and what they log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "anthropic_provider.hpp"
#include "curl_api.hpp"
#include "kavro/support/log.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/version.hpp"
#include "openai_provider.hpp"

namespace kavro::llm {
namespace {

using testsupport::Gate;
using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;

// Routes all logging to a null sink at level off. Because TearDown calls it too, a test that
// installs a sink writing into its own stream leaves no logger pointing at that stream once it
// ends.
void quiet_logs() {
  support::configure_logging(*support::LogFilter::parse("off"),
                             std::make_shared<spdlog::sinks::null_sink_mt>());
}

class ProviderTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    quiet_logs();
  }
  void TearDown() override {
    quiet_logs();
    TempEnvTest::TearDown();
  }

  // The base URL ends in a slash (two for anthropic()), so every request made through these
  // helpers also checks that trailing slashes are trimmed before the path is appended: requests
  // arrive at /v1/chat/completions, never //chat.
  std::shared_ptr<OpenAiProvider> openai(ToolFormat format = ToolFormat::kTools,
                                         std::string key = "sk-test") {
    auto p = OpenAiProvider::create("openai", std::move(key), server_.base_url() + "/v1/", format);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  std::shared_ptr<AnthropicProvider> anthropic(std::string key = "ak-test") {
    auto p = AnthropicProvider::create("claude", std::move(key), server_.base_url() + "/v1//");
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  testsupport::NoProxy no_proxy_;
  HttpTestServer server_;
};

// This tool schema is shared by the request tests. On the wire its keys come out sorted
// (properties, required, type), so the expected bodies list them in that order rather than as
// written here.
const nlohmann::json kReadSchema = nlohmann::json::parse(
    R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");

// One conversation that uses every role: system, user, an assistant turn with empty text and two
// tool calls, and one tool result per call id. Temperature 0.2f is expected on the wire as 0.2, so
// the float is written in its shortest form.
ChatRequest sample_request() {
  ChatRequest r;
  r.model = "gpt-4o";
  r.messages.push_back({ChatRole::kSystem, "sys", std::nullopt, std::nullopt});
  r.messages.push_back({ChatRole::kUser, "hi", std::nullopt, std::nullopt});
  r.messages.push_back(
      ChatMessage::assistant("", std::vector<ToolCall>{{"c1", "read", R"({"path":"a.txt"})"},
                                                       {"c2", "grep", R"({"pattern":"x"})"}}));
  r.messages.push_back({ChatRole::kTool, "file", std::nullopt, "c1"});
  r.messages.push_back({ChatRole::kTool, "match", std::nullopt, "c2"});
  r.tools = std::vector<ToolDefinition>{{"read", "Read a file", kReadSchema}};
  r.temperature = 0.2f;
  r.max_tokens = 8192;
  return r;
}

// Collects items until next() returns nullopt, which marks the end. The stop token is never
// requested, so only the stream itself ends the loop.
std::vector<StreamItem> drain(ChatStream& stream) {
  std::vector<StreamItem> items;
  std::stop_source never;
  while (auto item = stream.next(never.get_token())) items.push_back(std::move(*item));
  return items;
}

// ---------------------------------------------------------------------------------------------
// OpenAI style: what goes on the wire.

TEST_F(ProviderTest, OpenAiToolsFormRequestOnTheWire) {
  // A lone [DONE] ends the stream normally; this test checks the request, not the answer.
  server_.enqueue(HttpTestResponse::sse({"data: [DONE]\n\n"}));
  auto stream = openai()->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  (void)drain(**stream);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.request_line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "kavro/" + std::string(kavro::kVersion));
  // No Expect header is sent, so the body goes out without waiting for a 100 Continue reply.
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  // Keys are sorted inside each message, tool and call, but the top level keeps a fixed order:
  // model, messages, tools, tool_choice, temperature, max_tokens, stream, stream_options. The
  // assistant turn with empty text has no content key, and every call and tool carries type
  // function.
  EXPECT_EQ(
      req.body,
      R"({"model":"gpt-4o","messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
      R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"{\"pattern\":\"x\"}","name":"grep"},"id":"c2","type":"function"}]},)"
      R"({"content":"file","role":"tool","tool_call_id":"c1"},{"content":"match","role":"tool","tool_call_id":"c2"}],)"
      R"("tools":[{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}],)"
      R"("tool_choice":"auto","temperature":0.2,"max_tokens":8192,"stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(ProviderTest, OpenAiFunctionsFormBody) {
  // Two calls in one assistant message: only the first travels, yet both results find
  // their names; a result whose call was trimmed away is named by its id.
  ChatRequest r = sample_request();
  // The id "gone" matches no call in the history and the content is absent. It is sent as empty
  // text under the name "gone".
  r.messages.push_back({ChatRole::kTool, std::nullopt, std::nullopt, "gone"});
  // In this form the assistant turn keeps content null beside a single function_call, tool results
  // become role function, the tool list becomes functions without the type wrapper, and
  // tool_choice becomes function_call.
  EXPECT_EQ(
      build_openai_body(r, ToolFormat::kFunctions),
      R"({"model":"gpt-4o","messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
      R"({"content":null,"function_call":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"role":"assistant"},)"
      R"({"content":"file","name":"read","role":"function"},{"content":"match","name":"grep","role":"function"},)"
      R"({"content":"","name":"gone","role":"function"}],)"
      R"("functions":[{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}],)"
      R"("function_call":"auto","temperature":0.2,"max_tokens":8192,"stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(ProviderTest, OpenAiOptionalKeys) {
  // Without tools there is no tool choice either: the service refuses one alone.
  ChatRequest r;
  r.model = "m";
  // An assistant turn with empty text and an empty, present call list.
  r.messages.push_back(ChatMessage::assistant("", std::vector<ToolCall>{}));
  // An absent temperature and max_tokens are sent as null rather than left out. The tools form
  // keeps the empty call list as tool_calls:[], while the functions form drops it and sends
  // content null.
  EXPECT_EQ(
      build_openai_body(r, ToolFormat::kTools),
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}],)"
      R"("temperature":null,"max_tokens":null,"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(
      build_openai_body(r, ToolFormat::kFunctions),
      R"({"model":"m","messages":[{"content":null,"role":"assistant"}],)"
      R"("temperature":null,"max_tokens":null,"stream":true,"stream_options":{"include_usage":true}})");
  // A present but empty tool list is sent together with its tool choice. A NaN temperature becomes
  // null, and a max_tokens of zero is kept as 0.
  r.tools = std::vector<ToolDefinition>{};
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  r.max_tokens = 0;
  EXPECT_EQ(
      build_openai_body(r, ToolFormat::kTools),
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}],"tools":[],"tool_choice":"auto",)"
      R"("temperature":null,"max_tokens":0,"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_NE(build_openai_body(r, ToolFormat::kFunctions).find(R"("functions":[],"function_call")"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// OpenAI style: what comes back.

TEST_F(ProviderTest, OpenAiStreamSplitAnywhereBecomesEvents) {
  // Pieces cut inside a data line, inside a multi-byte character and between CR and LF.
  const std::string block1 =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xC3\xBC\xC3\x9F\"}}]}\r\n\r\n";
  // The tool call carries index 1 without any index 0 before it. The usage chunk has an empty
  // choices list.
  const std::string block2 =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c\","
      "\"function\":{\"name\":\"read\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
      "data: [DONE]\n\n";
  // Offset 20 falls inside the first data line, and offset 42 falls between the two bytes of one
  // character. The last single-byte piece is the final LF, parted from its CR. block2 is cut nine
  // bytes in, again inside a data line.
  server_.enqueue(HttpTestResponse::sse(
      {block1.substr(0, 20), block1.substr(20, 22), block1.substr(42, block1.size() - 43),
       block1.substr(block1.size() - 1), block2.substr(0, 9), block2.substr(9)}));
  auto stream = openai()->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const auto items = drain(**stream);
  // The tool delta keeps the index 1 exactly as sent. The usage-only chunk becomes a Usage item,
  // and [DONE] becomes Done.
  const std::vector<StreamItem> expected = {TextDelta{"Gr\xC3\xBC\xC3\x9F"},
                                            ToolCallDelta{1, "c", "read", "{}"},
                                            Usage{TokenUsage{10, 5}}, Done{}};
  EXPECT_EQ(items, expected);
}

TEST_F(ProviderTest, OpenAiStreamWithContentLengthAndCloseFraming) {
  for (auto framing :
       {HttpTestResponse::Framing::kContentLength, HttpTestResponse::Framing::kClose}) {
    // Each body ends with the unfinished "data: {\"cho", which is never turned into an item. So
    // the same three items come out whether the length is announced or the close ends the body.
    HttpTestResponse response = HttpTestResponse::sse(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: {\"cho"});
    response.framing = framing;
    server_.enqueue(std::move(response));
    auto stream = openai()->chat_stream(sample_request(), {});
    ASSERT_TRUE(stream.has_value());
    const auto items = drain(**stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], StreamItem(TextDelta{"a"}));
    EXPECT_EQ(items[1], StreamItem(TextDelta{"b"}));
    // The body ended inside a block, before the answer was complete.
    ASSERT_FALSE(items[2].has_value());
    EXPECT_NE(items[2].error().message().find("the answer was cut off"), std::string::npos);
  }
}

// When the server drops the connection mid-body, the read error becomes a single kHttp item, and
// the next call returns nullopt. No cut-off item follows the read error.
TEST_F(ProviderTest, DisconnectMidBodyGivesOneHttpItemThenTheEnd) {
  HttpTestResponse response =
      HttpTestResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"});
  response.disconnect();
  server_.enqueue(std::move(response));
  auto stream = openai()->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value());
  const auto items = drain(**stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], StreamItem(TextDelta{"a"}));
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().kind(), LlmError::Kind::kHttp);
  EXPECT_TRUE(
      items[1].error().message().starts_with("HTTP request failed: error reading response body: "))
      << items[1].error().message();
}

// Any status outside 200 to 299 fails chat_stream itself as kApi, carrying the status and the
// whole body as text, whatever the framing; 300 counts as a failure too. The 500 body is over
// 20000 bytes and holds the invalid byte 0xFF, which comes back as U+FFFD; the full length shows
// no truncation.
TEST_F(ProviderTest, NonSuccessStatusIsAnApiErrorWithTheWholeBody) {
  const std::string long_body = "{\"error\":\"" + std::string(20000, 'x') + "\xFF\"}";
  const struct {
    int status;
    std::string body;
    HttpTestResponse::Framing framing;
  } cases[] = {
      {429, "{\"error\":{\"message\":\"slow down\"}}", HttpTestResponse::Framing::kContentLength},
      {300, "moved", HttpTestResponse::Framing::kChunked},
      {500, long_body, HttpTestResponse::Framing::kClose},
  };
  for (const auto& c : cases) {
    HttpTestResponse response = HttpTestResponse::text(c.status, "Nope", c.body);
    response.framing = c.framing;
    server_.enqueue(std::move(response));
    auto result = openai()->chat_stream(sample_request(), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::kApi);
    EXPECT_EQ(result.error().status(), c.status);
    const std::string expected_text =
        c.status == 500 ? "{\"error\":\"" + std::string(20000, 'x') + "\uFFFD\"}" : c.body;
    EXPECT_EQ(result.error().text(), expected_text);
  }
  // 200 and 299 are both success.
  for (int status : {200, 299}) {
    HttpTestResponse response = HttpTestResponse::sse({"data: [DONE]\n\n"});
    response.status = status;
    server_.enqueue(std::move(response));
    // The Anthropic provider gets an OpenAI-style [DONE] body here; only the status decides
    // whether chat_stream succeeds.
    auto anth = anthropic()->chat_stream(sample_request(), {});
    EXPECT_TRUE(anth.has_value()) << status;
  }
}

// Each case fails inside chat_stream before any byte reaches the server, as the empty request list
// at the end confirms. An empty base leaves only the path, a file scheme and a scheme-less URL are
// refused, and a key holding CR LF is refused as a header value whose message never repeats the
// key.
TEST_F(ProviderTest, RequestsThatMustNotBeSent) {
  const struct {
    const char* name;
    std::optional<std::string> base_url;
    std::string key;
    std::string message_start;
  } cases[] = {
      {"empty base", "", "k", "HTTP request failed: invalid URL \"/chat/completions\""},
      {"file scheme", "file:///etc", "k", "HTTP request failed: invalid URL \"file:///etc"},
      {"no scheme", "127.0.0.1:1/v1", "k", "HTTP request failed: invalid URL"},
      {"key with line break", server_.base_url(), "sk\r\nX-Injected: 1",
       "HTTP request failed: invalid value for header \"Authorization\": it contains a line "
       "break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = OpenAiProvider::create("p", c.key, c.base_url, ToolFormat::kTools);
    ASSERT_TRUE(provider.has_value());
    auto result = (*provider)->chat_stream(sample_request(), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LlmError::Kind::kHttp);
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().message();
    EXPECT_EQ(result.error().message().find("sk\r\n"), std::string::npos);
  }
  // The Anthropic key travels in x-api-key, so a trailing LF is reported against that header.
  auto anth = AnthropicProvider::create("a", "k\n", server_.base_url());
  auto result = (*anth)->chat_stream(sample_request(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message(),
      "HTTP request failed: invalid value for header \"x-api-key\": it contains a line break");
  EXPECT_TRUE(server_.requests().empty());
}

// A program may make a provider, send nothing through it and exit at once, while the HTTP
// library is still loading in the background: the exit must wait for that load rather than
// tear the TLS library down under it (the sanitizer build reports the double free). The
// dangerous moment is the library's initialisation, just after it is mapped, so each child
// waits for the mapping and then exits a little later than the one before.
TEST(ProviderExitTest, ExitRightAfterAnUnusedProviderIsClean) {
  // In the fast style, the child is forked and runs the statement directly, without re-running the
  // test binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  // These are microseconds waited after the mapping appears. Eight children spread from 0 to 8000
  // so that exits land at different points of the library's start.
  for (const int delay_us : {0, 100, 300, 600, 1000, 2000, 4000, 8000}) {
    SCOPED_TRACE(delay_us);
    // Only exit code 0 passes, and standard error is not checked. A child that deadlocks is killed
    // by the alarm signal and so fails the check.
    EXPECT_EXIT(
        {
          ::alarm(60);  // the fault can also show as a deadlock in the exit handlers
          auto provider =
              OpenAiProvider::create("p", "k", "http://127.0.0.1:9", ToolFormat::kTools);
          // Blocks while the loader holds the dynamic loader's lock, then sees the mapping.
          while (::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
          std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
          provider = std::unexpected(LlmError::http("dropped"));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The scoped server is destroyed at once, leaving a port that was just free with no listener. The
// refused connection is reported as kHttp with "error sending request".
TEST_F(ProviderTest, UnreachableServiceIsAnHttpError) {
  int port = 0;
  {
    HttpTestServer closed;  // a port that was just free and has nobody listening any more
    port = closed.port();
  }
  auto provider = OpenAiProvider::create("p", "k", "http://127.0.0.1:" + std::to_string(port),
                                         ToolFormat::kTools);
  auto result = (*provider)->chat_stream(sample_request(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::kHttp);
  EXPECT_TRUE(result.error().message().starts_with("HTTP request failed: error sending request: "))
      << result.error().message();
}

// Every trailing slash is removed, not just one. An absent base URL takes the service default,
// while an empty one stays empty, as the "empty base" case above relies on.
TEST_F(ProviderTest, BaseUrlLosesEveryTrailingSlash) {
  auto o = OpenAiProvider::create("p", "k", "http://h/v1///", ToolFormat::kTools);
  EXPECT_EQ((*o)->base_url(), "http://h/v1");
  auto a = AnthropicProvider::create("p", "k", "http://h//");
  EXPECT_EQ((*a)->base_url(), "http://h");
  EXPECT_EQ((*OpenAiProvider::create("p", "k", std::nullopt, ToolFormat::kTools))->base_url(),
            "https://api.openai.com/v1");
  EXPECT_EQ((*AnthropicProvider::create("p", "k", std::nullopt))->base_url(),
            "https://api.anthropic.com/v1");
  EXPECT_EQ((*AnthropicProvider::create("p", "k", ""))->base_url(), "");
}

// ---------------------------------------------------------------------------------------------
// Cancellation: a stalled service must not hold a cancelled turn.

// Linux thread state from /proc: true once the thread sleeps in the kernel.
bool thread_is_sleeping(pid_t tid) {
  // The state letter sits two characters after the last ')'. The command name inside the
  // parentheses may itself hold ')' or spaces, so the search runs from the end. An unreadable file
  // gives empty text and so false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'S';
}

// Runs `call` on a worker, waits until it blocks (at most five seconds), requests the stop and
// returns how long the call took to come back after that. A call still out after `limit` ignored
// the stop: the process then ends at once with `what` on standard error, since the worker still
// uses this frame.
template <typename Call>
std::chrono::milliseconds stop_once_blocked(Call call, const char* what,
                                            std::chrono::seconds limit = std::chrono::seconds(5)) {
  std::stop_source stop;
  std::promise<pid_t> tid;
  std::promise<void> finished;
  auto finished_future = finished.get_future();
  // The worker first reports its kernel thread id, which /proc needs to read its state.
  std::thread worker([&] {
    tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    call(stop.get_token());
    finished.set_value();
  });
  const pid_t worker_tid = tid.get_future().get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Three 'S' readings in a row count as blocked, because a single reading may catch a brief
  // sleep. The loop also ends when the call finishes or the five-second deadline passes, so the
  // stop is requested in every case.
  int sleeping_in_a_row = 0;
  while (sleeping_in_a_row < 3 && std::chrono::steady_clock::now() < deadline &&
         finished_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    sleeping_in_a_row = thread_is_sleeping(worker_tid) ? sleeping_in_a_row + 1 : 0;
    std::this_thread::yield();
  }
  // Timing starts just before the stop request, so the result measures only how fast the call
  // reacts to the stop.
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  if (finished_future.wait_for(limit) != std::future_status::ready) {
    std::fputs(what, stderr);
    // _Exit skips destructors. Unwinding would destroy the stop source, the promises and a
    // still-joinable worker thread that the running call keeps using.
    std::_Exit(1);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  worker.join();
  return elapsed;
}

// After one item is read the server stalls. A next() blocked on the body must return Cancelled
// within 100 ms of the stop, and the call after that ends the stream.
TEST_F(ProviderTest, StalledStreamIsCancelledAtOnce) {
  HttpTestResponse response =
      HttpTestResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"});
  response.stall();
  server_.enqueue(std::move(response));
  auto stream = openai()->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value());
  std::stop_source unused;
  EXPECT_EQ((*stream)->next(unused.get_token()), std::optional<StreamItem>(TextDelta{"a"}));

  std::optional<StreamItem> got;
  const auto elapsed = stop_once_blocked(
      [&](std::stop_token token) { got = (*stream)->next(token); }, "the stream ignored the stop");
  EXPECT_LT(elapsed.count(), 100);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is_cancelled());
  EXPECT_FALSE((*stream)->next(unused.get_token()).has_value());
}

// The first request of a process finds the HTTP library still loading in the background, and
// then may wait for a response head that never comes; a stop must end either wait. A hook holds
// the load until the stopped request is back, so coming back at all proves the stop ended the
// wait, however slow the machine is. Each run is a fresh process, so each run is a first
// request.
TEST_F(ProviderTest, StalledResponseHeadIsCancelledAtOnce) {
  // The threadsafe style re-runs the test binary for the child, so the child process starts with
  // the HTTP library not yet loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HttpTestResponse response;
  response.framing = HttpTestResponse::Framing::kRaw;
  // The head lacks the blank line that would end it and then stalls, so the client keeps waiting
  // for the rest of the head.
  response.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n").stall();
  server_.enqueue(std::move(response));
  const auto run = [this]() -> std::string {
    const auto load_held = std::make_shared<Gate>();
    set_curl_load_hook_for_testing([load_held] { load_held->wait(); });
    auto provider = anthropic();  // starts the load in the background
    std::expected<std::unique_ptr<ChatStream>, LlmError> result =
        std::unexpected(LlmError::config("not run"));
    // The same call is stopped twice: first while it waits for the library load, then, after the
    // load has finished, while it waits for the response head.
    const auto call = [&](std::stop_token token) {
      result = provider->chat_stream(sample_request(), token);
    };
    stop_once_blocked(call, "the wait for the library load ignored the stop",
                      std::chrono::minutes(1));
    // The gate opens only after the stopped call has returned, so the load could not have ended
    // that wait.
    load_held->open();
    if (result || !result.error().is_cancelled()) return "stopped during the load: not Cancelled";
    // A request stopped during the load must never reach the server.
    if (!server_.requests().empty()) return "a request stopped during the load was sent";

    finish_loading_curl_api();  // the next wait is the one for the response head
    stop_once_blocked(call, "the wait for the response head ignored the stop",
                      std::chrono::minutes(1));
    if (result || !result.error().is_cancelled()) return "stopped during the head: not Cancelled";
    return "";
  };
  // _Exit skips TearDown, so the child removes the fixture's temporary root itself. Any failure
  // text goes to standard error before the exit code 1.
  EXPECT_EXIT(
      {
        const std::string failure = run();
        std::fputs(failure.c_str(), stderr);
        std::filesystem::remove_all(root());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Logging.

TEST_F(ProviderTest, DebugLogShowsTheBodyButNeverTheKey) {
  // Debug output of the kavro_llm logger goes to a string stream. The provider uses the functions
  // form with a key containing SECRET, and its second request is answered with 401.
  auto out = std::make_shared<std::ostringstream>();
  support::configure_logging(*support::LogFilter::parse("kavro_llm=debug"),
                             std::make_shared<spdlog::sinks::ostream_sink_mt>(*out));
  // A tool chunk holding only an index, so its id is logged as None, then a data line that cannot
  // be parsed, then [DONE].
  server_.enqueue(HttpTestResponse::sse(
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0}]}}]}\n\n", "data: nope\n\n",
       "data: [DONE]\n\n"}));
  server_.enqueue(HttpTestResponse::text(401, "Unauthorized", "bad key"));
  auto provider = openai(ToolFormat::kFunctions, "sk-SECRET-123");
  auto stream = provider->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value());
  (void)drain(**stream);
  EXPECT_FALSE(provider->chat_stream(sample_request(), {}).has_value());
  // Sinks may buffer, so every logger is flushed before the text is read.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  const std::string log = out->str();
  // The log must show the request line with provider, URL, tool format and tool counts, the full
  // request body, each kind of event handling, and the API error with its status and body.
  for (const char* needle :
       {"openai chat request provider=openai url=" /* then the URL */, "tool_format=Functions",
        "tools=0 functions=1", "openai request body request_json={\"model\":\"gpt-4o\"",
        "openai sse tool chunk sse_data=", "openai parsed tool_call delta index=0 id=None",
        "openai sse parse error error=", "openai sse stream done",
        "openai api error status=401 body=bad key"}) {
    EXPECT_NE(log.find(needle), std::string::npos) << needle << "\n" << log;
  }
  // Neither the key nor the Bearer form of the Authorization value appears anywhere in the log.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Anthropic style.

TEST_F(ProviderTest, AnthropicRequestOnTheWire) {
  server_.enqueue(
      HttpTestResponse::sse({"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  ChatRequest r;
  r.model = "claude";
  r.messages.push_back({ChatRole::kSystem, "sys1", std::nullopt, std::nullopt});
  r.messages.push_back({ChatRole::kUser, "hi", std::nullopt, std::nullopt});
  r.messages.push_back({ChatRole::kSystem, "sys2", std::nullopt, std::nullopt});
  r.messages.push_back({ChatRole::kSystem, std::nullopt, std::nullopt, std::nullopt});
  // The arguments are a JSON object with unsorted keys, text that is not JSON, a JSON array, and
  // empty text.
  r.messages.push_back(ChatMessage::assistant(
      "Let me look", std::vector<ToolCall>{{"c1", "read", R"({"path":"a","z":1,"b":2})"},
                                           {"c2", "grep", "not json"},
                                           {"c3", "list", "[1,2]"},
                                           {"c4", "x", ""}}));
  r.messages.push_back({ChatRole::kTool, "A", std::nullopt, "c1"});
  // A tool result with neither text nor a call id.
  r.messages.push_back({ChatRole::kTool, std::nullopt, std::nullopt, std::nullopt});
  r.messages.push_back(ChatMessage::assistant("", std::nullopt));
  // A user message that carries a tool_call_id; the id does not appear on the wire.
  r.messages.push_back({ChatRole::kUser, std::nullopt, std::nullopt, "ignored"});
  r.tools = std::vector<ToolDefinition>{{"read", "Read a file", kReadSchema}};
  auto stream = anthropic()->chat_stream(r, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(drain(**stream), std::vector<StreamItem>{Done{}});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.request_line, "POST /v1/messages HTTP/1.1");
  EXPECT_EQ(req.header("x-api-key"), "ak-test");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "kavro/" + std::string(kavro::kVersion));
  // The key travels only in x-api-key, never in an Authorization header.
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
  // System messages join with a blank line into the top-level system field, wherever they stand,
  // and the absent one is skipped. Non-JSON and empty arguments become {} while the array is kept.
  // Each tool result is its own user message with a tool_result block, carrying a null id when
  // absent. max_tokens defaults to 8192, and no temperature key appears when unset.
  EXPECT_EQ(
      req.body,
      R"({"model":"claude","max_tokens":8192,"system":"sys1\n\nsys2","messages":[{"content":"hi","role":"user"},)"
      R"({"content":[{"text":"Let me look","type":"text"},{"id":"c1","input":{"b":2,"path":"a","z":1},"name":"read","type":"tool_use"},)"
      R"({"id":"c2","input":{},"name":"grep","type":"tool_use"},{"id":"c3","input":[1,2],"name":"list","type":"tool_use"},)"
      R"({"id":"c4","input":{},"name":"x","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"A","tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"content":"","tool_use_id":null,"type":"tool_result"}],"role":"user"},)"
      R"({"content":[],"role":"assistant"},{"content":"","role":"user"}],)"
      R"("tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read"}],"stream":true})");
}

// With no messages, the system and tools keys are left out. An empty system text still gives
// "system":"", and an empty tool list gives "tools":[]. The temperature goes after the tools and
// before stream.
TEST_F(ProviderTest, AnthropicOptionalMembers) {
  ChatRequest r;
  r.model = "m";
  EXPECT_EQ(build_anthropic_body(r),
            R"({"model":"m","max_tokens":8192,"messages":[],"stream":true})");
  r.messages.push_back({ChatRole::kSystem, "", std::nullopt, std::nullopt});
  r.tools = std::vector<ToolDefinition>{};
  r.temperature = 0.7f;
  r.max_tokens = 100;
  EXPECT_EQ(
      build_anthropic_body(r),
      R"({"model":"m","max_tokens":100,"system":"","messages":[],"tools":[],"temperature":0.7,"stream":true})");
}

TEST_F(ProviderTest, AnthropicArgumentsNestedTooDeeplyAreSentAsAnEmptyInput) {
  // Stored arguments are turned into values for every request; a session holding arguments
  // nested without bound must still be sendable.
  const auto nested = [](int levels) {
    return "{\"path\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    int levels;
    bool kept;
  };
  // The outer object adds one level, so 127 brackets make a depth of 128 and are kept as given.
  // 128 brackets make a depth of 129 and are sent as {}. The 100000-level case must still produce
  // a body.
  for (const Case c : {Case{127, true}, Case{128, false}, Case{100'000, false}}) {
    ChatRequest r;
    r.model = "m";
    r.messages.push_back(
        ChatMessage::assistant("", std::vector<ToolCall>{{"c1", "read", nested(c.levels)}}));
    const std::string body = build_anthropic_body(r);
    const std::string input = c.kept ? nested(c.levels) : "{}";
    EXPECT_NE(body.find("\"input\":" + input + ",\"name\":\"read\""), std::string::npos)
        << c.levels;
  }
}

// The first event is split across two pieces at its blank line. message_delta yields Usage with
// zero input tokens and a Done, and message_stop yields a second Done. The 529 answer then fails
// with its raw body.
TEST_F(ProviderTest, AnthropicStreamAndApiError) {
  server_.enqueue(HttpTestResponse::sse(
      {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n",
       "\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":"
       "15}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  server_.enqueue(HttpTestResponse::text(529, "Overloaded", "{\"type\":\"error\"}"));
  auto provider = anthropic();
  auto stream = provider->chat_stream(sample_request(), {});
  ASSERT_TRUE(stream.has_value());
  const std::vector<StreamItem> expected = {TextDelta{"Hi"}, Usage{TokenUsage{0, 15}}, Done{},
                                            Done{}};
  EXPECT_EQ(drain(**stream), expected);
  auto failed = provider->chat_stream(sample_request(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "API error (529): {\"type\":\"error\"}");
}

// ---------------------------------------------------------------------------------------------
// A successful status over a body that is not an event stream.

TEST_F(ProviderTest, SuccessWithoutAnyStreamEventIsAnError) {
  // None of these bodies yields an event, so the stream gives one kStreamParse item. It names the
  // content type and quotes at most the first 100 bytes with escapes: the 28-byte HTML start plus
  // 72 x's make exactly 100. A comments-only event stream counts as eventless too.
  const struct {
    const char* name;
    std::string content_type;  // "" sends none
    std::string body;
    std::string expected;
  } cases[] = {
      {"web page", "text/html; charset=utf-8",
       "<!DOCTYPE html>\n<html><body>" + std::string(200, 'x') + "</body></html>",
       "content type \"text/html; charset=utf-8\", a body starting \"<!DOCTYPE html>\\n<html>"
       "<body>" +
           std::string(100 - 28, 'x') + "\""},
      {"JSON document", "application/json", R"({"object":"list","data":[]})",
       "content type \"application/json\", a body starting "
       "\"{\\\"object\\\":\\\"list\\\",\\\"data\\\":[]}\""},
      {"empty body", "", "", "no content type, an empty body"},
      {"comments only", "text/event-stream", ": ping\n\n",
       "content type \"text/event-stream\", "
       "a body starting \": ping\\n\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool anthropic_style : {false, true}) {
      HttpTestResponse response;
      // An empty content_type sends no Content-Type header at all.
      if (!c.content_type.empty()) response.headers.emplace_back("Content-Type", c.content_type);
      response.framing = HttpTestResponse::Framing::kContentLength;
      response.send(c.body);
      server_.enqueue(std::move(response));
      auto stream = anthropic_style ? anthropic()->chat_stream(sample_request(), {})
                                    : openai()->chat_stream(sample_request(), {});
      ASSERT_TRUE(stream.has_value());
      const auto items = drain(**stream);
      ASSERT_EQ(items.size(), 1u);
      ASSERT_FALSE(items[0].has_value());
      EXPECT_EQ(items[0].error().kind(), LlmError::Kind::kStreamParse);
      EXPECT_EQ(items[0].error().message(),
                "failed to parse streaming response: the response carried no stream events (" +
                    c.expected + ")");
    }
  }
}

// A body that ends cleanly halfway through the answer (a proxy or a server that gave up between
// two chunks) must not pass for the whole answer: only the service's own end marks say that.
TEST_F(ProviderTest, StreamThatEndsBeforeTheAnswerIsCompleteIsAnError) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  const std::string claude_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n";
  const std::string claude_overloaded =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  // The cut-off text names each provider's end marks, as passed to SseChatStream.
  const std::string openai_cut =
      "failed to parse streaming response: the answer was cut off (the response ended without "
      "a finish_reason or [DONE])";
  const std::string anthropic_cut =
      "failed to parse streaming response: the answer was cut off (the response ended without "
      "message_delta or message_stop)";
  // A finish_reason alone counts as complete and ends without an error or a Done item, while a
  // null finish_reason, or a [DONE] without its blank line, does not. A parse error does not end
  // the stream, so the cut-off item still follows it. The type and message of an error event are
  // appended to every later error.
  const struct {
    const char* name;
    bool anthropic_style;
    std::vector<std::string> body;
    std::vector<std::string> expected;  // "text a", "done", or an error's message
  } cases[] = {
      {"text only", false, {text}, {"text a", openai_cut}},
      {"cut inside the next block",
       false,
       {text, "data: {\"choices\":[{\"del"},
       {"text a", openai_cut}},
      {"finish_reason null",
       false,
       {text, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n"},
       {"text a", openai_cut}},
      {"[DONE] without its blank line", false, {text, "data: [DONE]\n"}, {"text a", openai_cut}},
      // Some compatible servers never send the marker.
      {"finish_reason without [DONE]", false, {text, finish}, {"text a"}},
      {"finish_reason and usage without [DONE]",
       false,
       {text, finish,
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n"},
       {"text a", "usage"}},
      {"[DONE] without finish_reason", false, {text, "data: [DONE]\n\n"}, {"text a", "done"}},
      {"an unreadable block, then the end",
       false,
       {"data: {}\n\n"},
       {"failed to parse streaming response: missing field `choices` at line 1 column 2",
        openai_cut}},
      {"anthropic text only", true, {claude_text}, {"text a", anthropic_cut}},
      {"anthropic message_delta without message_stop",
       true,
       {claude_text, "event: message_delta\ndata: {\"type\":\"message_delta\"}\n\n"},
       {"text a", "done"}},
      {"anthropic message_stop",
       true,
       {claude_text, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
       {"text a", "done"}},
      // The service's own report of why it stopped reaches the error.
      {"anthropic error event after text",
       true,
       {claude_text, claude_overloaded},
       {"text a", anthropic_cut + ": overloaded_error: Overloaded"}},
      {"anthropic error event as the only event",
       true,
       {claude_overloaded},
       {anthropic_cut + ": overloaded_error: Overloaded"}},
      {"openai error chunk after text",
       false,
       {text, "data: {\"error\":{\"message\":\"Overloaded\",\"type\":\"server_error\"}}\n\n"},
       {"text a",
        "failed to parse streaming response: missing field `choices` at line 1 column 56: "
        "server_error: Overloaded",
        openai_cut + ": server_error: Overloaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(HttpTestResponse::sse(c.body));
    auto stream = c.anthropic_style ? anthropic()->chat_stream(sample_request(), {})
                                    : openai()->chat_stream(sample_request(), {});
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> got;
    for (const StreamItem& item : drain(**stream)) {
      // Every error here must be kStreamParse; of the other items, only text, Done and Usage are
      // expected.
      if (!item) {
        EXPECT_EQ(item.error().kind(), LlmError::Kind::kStreamParse);
        got.push_back(item.error().message());
      } else if (const auto* t = std::get_if<TextDelta>(&*item)) {
        got.push_back("text " + t->text);
      } else {
        got.push_back(std::holds_alternative<Done>(*item) ? "done" : "usage");
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Connection reuse.

const char* const kTextEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";

// Sends sample_request and collects the answer. A failed start is reported and gives an empty
// list, so the test goes on to compare it.
std::vector<StreamItem> answer_once(const LlmProvider& provider) {
  auto stream = provider.chat_stream(sample_request(), {});
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  return drain(**stream);
}

// The server's connection number for each recorded request, in order; equal numbers mean a reused
// connection.
std::vector<int> connections_of(const std::vector<testsupport::RecordedRequest>& requests) {
  std::vector<int> out;
  for (const auto& r : requests) out.push_back(r.connection);
  return out;
}

// With keep-alive, three answers, a 429 and one more answer all use connection 0. A second
// provider opens one of its own, making two in total.
TEST_F(ProviderTest, RequestsOfOneProviderReuseOneKeptAliveConnection) {
  server_.set_keep_alive(true);
  const std::vector<StreamItem> expected = {TextDelta{"a"}, Done{}};
  auto provider = openai();
  for (int i = 0; i < 3; ++i) {
    server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
    EXPECT_EQ(answer_once(*provider), expected);
  }
  // An error answer read to its end leaves the connection usable too.
  server_.enqueue(HttpTestResponse::text(429, "Too Many Requests", "slow down"));
  EXPECT_EQ(provider->chat_stream(sample_request(), {}).error().status(), 429);
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  EXPECT_EQ(answer_once(*provider), expected);
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 0, 0, 0, 0}));

  // Another provider has a pool of its own.
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  EXPECT_EQ(answer_once(*openai()), expected);
  EXPECT_EQ(server_.connections(), 2);
}

TEST_F(ProviderTest, ConnectionClosedByTheServerBetweenRequestsIsReplaced) {
  server_.set_keep_alive(true);
  auto provider = openai();
  const std::vector<StreamItem> expected = {TextDelta{"a"}, Done{}};
  for (int i = 0; i < 4; ++i) {
    // Every other response closes its connection afterwards without announcing it.
    HttpTestResponse response = HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"});
    // close_after is true for i = 0 and i = 2. Request 0 uses connection 0, which then closes.
    // Request 1 opens 1, request 2 reuses 1 and closes it, and request 3 opens 2: hence 0, 1, 1,
    // 2.
    response.close_after = i % 2 == 0;
    server_.enqueue(std::move(response));
    EXPECT_EQ(answer_once(*provider), expected) << i;
  }
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 1, 1, 2}));
  // A server that announces "Connection: close" is asked on a new connection every time
  // (the first of these still goes over the connection kept from before).
  server_.set_keep_alive(false);
  for (int i = 0; i < 3; ++i) {
    server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
    EXPECT_EQ(answer_once(*provider), expected);
  }
  // The first request after keep-alive is switched off still uses the kept connection 2, and the
  // next two each open a new one, 3 and 4.
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 1, 1, 2, 2, 3, 4}));
}

TEST_F(ProviderTest, PooledConnectionDroppedWithoutAnAnswerIsRetriedOnceOnANewOne) {
  server_.set_keep_alive(true);
  auto provider = openai();
  const std::vector<StreamItem> expected = {TextDelta{"a"}, Done{}};
  HttpTestResponse drop;  // reads the request, then closes without a byte of answer
  drop.framing = HttpTestResponse::Framing::kRaw;
  drop.disconnect();

  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  server_.enqueue(drop);
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  EXPECT_EQ(answer_once(*provider), expected);
  EXPECT_EQ(answer_once(*provider), expected);  // the drop is never seen
  // Connections 0, 0, 1: the second request was dropped on pooled connection 0, and its one retry
  // went out on the new connection 1.
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 0, 1}));

  // On a connection of its own the same drop is a failure: nothing is sent twice.
  server_.enqueue(drop);
  // A new provider has no pooled connection, so the drop hits a fresh one. It fails as kHttp with
  // no retry, and the server sees four requests, not five.
  auto fresh = openai()->chat_stream(sample_request(), {});
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind(), LlmError::Kind::kHttp);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(ProviderTest, ConcurrentRequestsGetTheirOwnConnections) {
  server_.set_keep_alive(true);
  auto provider = openai();
  auto release = std::make_shared<Gate>();
  // The first response sends one event and holds [DONE] until the gate opens, so its connection is
  // still busy when the second request starts.
  server_.enqueue(HttpTestResponse::sse({kTextEvent}).wait(release).send("data: [DONE]\n\n"));
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  auto first = provider->chat_stream(sample_request(), {});
  ASSERT_TRUE(first.has_value());
  // The first response is still being sent: the second request must not queue behind it.
  const std::vector<StreamItem> expected = {TextDelta{"a"}, Done{}};
  EXPECT_EQ(answer_once(*provider), expected);
  release->open();
  EXPECT_EQ(drain(**first), expected);
  // The second request went out on connection 1 while connection 0 was still sending.
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 1}));
  // Both went back to the pool: two more requests open nothing new.
  for (int i = 0; i < 2; ++i) {
    server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
    EXPECT_EQ(answer_once(*provider), expected);
  }
  EXPECT_EQ(server_.connections(), 2);
}

TEST_F(ProviderTest, CancelledOrAbandonedTransferDoesNotReturnItsConnection) {
  server_.set_keep_alive(true);
  auto provider = openai();
  const std::vector<StreamItem> expected = {TextDelta{"a"}, Done{}};

  // Abandoned: the stream is dropped while the body is still coming.
  auto hold = std::make_shared<Gate>();
  // The first request's connection stays busy until the gate opens after the stream is dropped.
  server_.enqueue(HttpTestResponse::sse({kTextEvent}).wait(hold).send("data: [DONE]\n\n"));
  {
    auto stream = provider->chat_stream(sample_request(), {});
    ASSERT_TRUE(stream.has_value());
    std::stop_source unused;
    EXPECT_EQ((*stream)->next(unused.get_token()), std::optional<StreamItem>(TextDelta{"a"}));
  }
  hold->open();
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  EXPECT_EQ(answer_once(*provider), expected);

  // Cancelled while waiting for the body.
  server_.enqueue(HttpTestResponse::sse({kTextEvent}).stall());
  {
    auto stream = provider->chat_stream(sample_request(), {});
    ASSERT_TRUE(stream.has_value());
    std::stop_source stop;
    EXPECT_EQ((*stream)->next(stop.get_token()), std::optional<StreamItem>(TextDelta{"a"}));
    stop.request_stop();
    const auto item = (*stream)->next(stop.get_token());
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->error().is_cancelled());
  }
  server_.enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
  EXPECT_EQ(answer_once(*provider), expected);
  // Neither the abandoned nor the cancelled transfer was pooled. The request after each one opened
  // a new connection (1, then 2), while the cancelled request itself reused 1, which the complete
  // answer before it had returned.
  EXPECT_EQ(connections_of(server_.requests()), (std::vector<int>{0, 1, 1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Proxy variables for http:// base URLs.

TEST_F(ProviderTest, UpperCaseHttpProxyIsHonouredWhenTheLowerCaseOneIsUnset) {
  HttpTestServer proxy;
  HttpTestServer other_proxy;
  const std::string target = server_.base_url() + "/v1/chat/completions";
  // Lower-case http_proxy wins over HTTP_PROXY, HTTP_PROXY wins over ALL_PROXY, NO_PROXY still
  // bypasses HTTP_PROXY, and an empty HTTP_PROXY means no proxy.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    HttpTestServer* expected;  // who receives the request
  } cases[] = {
      {"upper case only", {{"HTTP_PROXY", proxy.base_url()}}, &proxy},
      {"lower case wins",
       {{"http_proxy", other_proxy.base_url()}, {"HTTP_PROXY", proxy.base_url()}},
       &other_proxy},
      {"upper case over all_proxy",
       {{"ALL_PROXY", other_proxy.base_url()}, {"HTTP_PROXY", proxy.base_url()}},
       &proxy},
      {"no_proxy still applies",
       {{"HTTP_PROXY", proxy.base_url()}, {"NO_PROXY", "127.0.0.1"}},
       &server_},
      {"empty upper case is no proxy", {{"HTTP_PROXY", ""}}, &server_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every proxy variable is cleared before each case, so settings from earlier cases do not
    // carry over.
    for (const char* name : testsupport::NoProxy::kVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    // Every server gets an answer queued, so whichever one receives the request can reply. The
    // counts taken before show which one got it.
    for (HttpTestServer* s : {&server_, &proxy, &other_proxy}) {
      s->enqueue(HttpTestResponse::sse({kTextEvent, "data: [DONE]\n\n"}));
    }
    const std::size_t before[] = {server_.requests().size(), proxy.requests().size(),
                                  other_proxy.requests().size()};
    // A new provider for each case, so no connection pooled under earlier settings is reused.
    EXPECT_EQ(answer_once(*openai()), (std::vector<StreamItem>{TextDelta{"a"}, Done{}}));
    const HttpTestServer* servers[] = {&server_, &proxy, &other_proxy};
    for (int i = 0; i < 3; ++i) {
      const auto requests = servers[i]->requests();
      if (servers[i] == c.expected) {
        ASSERT_EQ(requests.size(), before[i] + 1);
        // A proxy is asked for the absolute URL; the service itself for the path.
        EXPECT_EQ(requests.back().target, servers[i] == &server_ ? "/v1/chat/completions" : target);
      } else {
        EXPECT_EQ(requests.size(), before[i]) << "server " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::llm
