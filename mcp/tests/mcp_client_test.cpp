// The JSON-RPC line client against a real child process: the scripted fake server answers,
// stalls, lies about ids, sends garbage or dies on request.
#include "kavro/mcp/mcp_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_server.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/version.hpp"
#include "log_capture.hpp"

namespace kavro::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::capture_logs;
using testing::fake_server;
using testing::lines_starting;

using testing::kShort;

// Spawns the fake server with the given arguments and per-request limit, which defaults to
// kRequestTimeout, and hands back the client by value so each test owns its connection.
McpClient spawn_ok(std::vector<std::string> args,
                   std::chrono::milliseconds timeout = kRequestTimeout) {
  auto client = McpClient::spawn(fake_server(std::move(args)), timeout);
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

// Splits a recorded file into lines without their newline characters; for "a\nb\n" the loop takes
// "a", then "b", and stops when start reaches 4, so a final newline adds no empty entry.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = testsupport::read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Unlike spawn, connect also performs the handshake, which is why the record begins with
// initialize and the initialized notification before the tool call.
TEST(McpClient, WritesSortedCompactLinesWithIdsFromOne) {
  testsupport::TempDir dir;
  const auto record = dir.path() / "received";
  auto logs = capture_logs();
  auto client = McpClient::connect(fake_server({"--record=" + record.string()}));
  ASSERT_TRUE(client) << client.error().message();
  // Keys out of order at two depths and a newline inside a string check that every message goes
  // out with sorted keys and escaped newlines, so it stays on one line.
  auto call = client->call_tool("args", json::parse(R"({"z":1,"a":{"y":"\n","b":[3]}})"));
  ASSERT_TRUE(call) << call.error().message();
  // initialize took id 1 and the tool call id 2; the notification carries no id, so the next free
  // id is 3.
  EXPECT_EQ(client->next_id(), 3u);

  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kavro","version":")" +
          std::string(kavro::kVersion) + R"("},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":{"b":[3],"y":"\n"},"z":1},"name":"args"}})",
  };
  // Exact text comparison pins the compact form, with no spaces after colons or commas and keys
  // sorted alphabetically inside params and arguments.
  EXPECT_EQ(read_lines(record), expected);
  // One debug line per message written: the two requests and the notification.
  EXPECT_EQ(lines_starting(*logs, "debug kavro_mcp::client MCP send server=fake line=").size(), 3u);
  EXPECT_EQ(lines_starting(*logs,
                           "debug kavro_mcp::client MCP initialize complete server=fake "
                           "result={\"capabilities\"")
                .size(),
            1u);
}

TEST(McpClient, SkipsNotificationsBlankLinesAndForeignIds) {
  auto logs = capture_logs();
  auto client = spawn_ok({"--noise", "--foreign-id"});
  // The answer to this request must still be found past whatever the --noise and --foreign-id
  // flags make the server write ahead of it.
  auto result = client.request("tools/list", json::object());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->contains("tools"));
  EXPECT_EQ(lines_starting(*logs,
                           "debug kavro_mcp::client MCP notification server=fake line="
                           "{\"jsonrpc\"")
                .size(),
            1u);
  // The stray response is reported once as a warning that includes its raw text, so the id 101 can
  // be looked up in it.
  const auto warns = lines_starting(*logs, "warning kavro_mcp::client unexpected MCP response id");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(R"("id":101)"), std::string::npos) << warns[0];
}

// Every answer that fails the request, and that the connection stays usable after it.
TEST(McpClient, FailedAnswersLeaveTheConnectionUsable) {
  struct Case {
    const char* flag;
    const char* error;  // nullptr: succeeds with null
  };
  // Each flag has the fake server answer tools/list in one faulty way; the expected text is the
  // whole message, so any change in the client's wording shows up here.
  const Case cases[] = {
      {"--error", "MCP protocol error on `fake`: server says no"},
      {"--error-bare", "MCP protocol error on `fake`: unknown error"},
      {"--error-num", "MCP protocol error on `fake`: unknown error"},
      {"--error-result", "MCP protocol error on `fake`: both"},
      {"--garbage",
       "invalid JSON-RPC message: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'th'"},
      {"--bad-utf8", "MCP I/O error: stream did not contain valid UTF-8"},
      {"--deep", "invalid JSON-RPC message: JSON nested deeper than 128 levels"},
      {"--no-result", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The flag names the method it applies to, so only tools/list gets the faulty answer and the
    // initialize request below is answered normally.
    auto client = spawn_ok({std::string(c.flag) + "=tools/list"});
    auto result = client.request("tools/list", json::object());
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->is_null());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    // A fresh request on the same client must succeed after every kind of failure above.
    auto next = client.request("initialize", json::object());
    EXPECT_TRUE(next) << next.error().message();
  }
}

// The server answers with the string id "1"; the client does not match it to the numeric id 1 it
// sent, so the answer is treated as foreign.
TEST(McpClient, StringIdIsNotTheAnswer) {
  auto logs = capture_logs();
  auto client = spawn_ok({"--string-id=tools/list"}, kShort);
  auto result = client.request("tools/list", json::object());
  ASSERT_FALSE(result);
  // With no matching answer, the request runs out the kShort limit, which the message reports as
  // 3s.
  EXPECT_EQ(result.error().kind, McpError::Kind::kTimeout);
  EXPECT_EQ(result.error().message(), "MCP request timed out after 3s");
  const auto warns = lines_starting(*logs, "warning kavro_mcp::client unexpected MCP response id");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(R"("id":"1")"), std::string::npos);
  // The unmatched answer has already been consumed, so the next request reads its own reply.
  EXPECT_TRUE(client.request("initialize", json::object()));
}

TEST(McpClient, ServerThatExitsFailsAtOnce) {
  {
    auto client = spawn_ok({"--exit-before=tools/list"});  // the full 30-second limit
    const auto start = std::chrono::steady_clock::now();
    auto result = client.request("tools/list", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "MCP server `fake` exited unexpectedly");
    // Far below the 30-second limit, so the failure comes from noticing the exit rather than from
    // waiting the time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Dead for good: the write fails or the exit is noticed.
    auto again = client.request("tools/list", json::object());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().kind == McpError::Kind::kExited ||
                again.error().kind == McpError::Kind::kIo)
        << again.error().message();
  }
  {
    // This server answers initialize and then exits, so the failure falls on the following
    // request.
    auto client = spawn_ok({"--exit-after=initialize"});
    ASSERT_TRUE(client.request("initialize", json::object()));
    auto result = client.request("tools/list", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "MCP server `fake` exited unexpectedly");
  }
}

// A call whose answer comes too late fails; the late answer (whole, or half-read when the
// time ran out) is skipped by the next request, which gets its own answer.
TEST(McpClient, LateAnswerIsSkippedByTheNextRequest) {
  // "late" answers after the limit, and "half" has half its answer read when the limit runs out;
  // the next request must cope with both.
  for (const char* tool : {"late", "half"}) {
    SCOPED_TRACE(tool);
    auto logs = capture_logs();
    auto client = spawn_ok({}, kShort);
    auto slow = client.call_tool(tool, json::object());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, McpError::Kind::kTimeout);
    // This request must discard the leftover answer to the timed-out call before it reaches its
    // own reply.
    auto next = client.call_tool("echo", {{"text", "after"}});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(tool_result_text(*next), "after");
    const auto warns =
        lines_starting(*logs, "warning kavro_mcp::client unexpected MCP response id");
    // Exactly one warning: the skipped late answer, labelled as such.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("late answer"), std::string::npos) << warns[0];
  }
}

TEST(McpClient, CancelledWaitLeavesTheConnectionUsable) {
  auto client = spawn_ok({});
  std::stop_source stop;
  // The stop is requested before the call, so the call must come back cancelled instead of waiting
  // for the late answer.
  stop.request_stop();
  auto slow = client.call_tool("late", json::object(), stop.get_token());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, McpError::Kind::kCancelled);

  std::stop_source later;
  // A second thread requests the stop while the call below may already be waiting.
  std::jthread canceller([&] {
    // Whichever comes first, the stop ends the wait long before the 30 seconds.
    later.request_stop();
  });
  auto waiting = client.call_tool("late", json::object(), later.get_token());
  canceller.join();
  // The call may finish before the stop is seen; only a failure is checked, and it must be a
  // cancellation.
  if (!waiting) {
    EXPECT_EQ(waiting.error().kind, McpError::Kind::kCancelled);
  }
  // Any late answer left behind by the cancelled calls is skipped, and echo gets its own reply.
  auto next = client.call_tool("echo", {{"text", "ok"}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(tool_result_text(*next), "ok");
}

TEST(McpClient, LargeMessagesBothWays) {
  auto client = spawn_ok({"--stderr-flood"});
  ASSERT_TRUE(client.request("initialize", json::object()));  // 1 MiB of stderr first
  auto big = client.call_tool("big", json::object());
  ASSERT_TRUE(big) << big.error().message();
  // 1 << 20 is 1,048,576 characters, so the answer spans many pipe buffers.
  EXPECT_EQ(tool_result_text(*big), std::string(1 << 20, 'x'));
  const std::string text(1 << 20, 'y');
  auto echoed = client.call_tool("echo", {{"text", text}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(tool_result_text(*echoed), text);
}

TEST(McpClient, LineWithoutEndIsCutOffAndTheServerDropped) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer, writing and reading 64 MiB takes longer than the 30 s a request may
  // wait, so the request times out before the limit is reached. No second thread is involved.
  GTEST_SKIP() << "64 MiB under ThreadSanitizer outlast the request limit";
#endif
  auto client = spawn_ok({"--endless=tools/call"});
  ASSERT_TRUE(client.request("initialize", json::object()));
  // The pid is taken before the failing call, because the client drops the server when the limit
  // is hit.
  const pid_t pid = client.pid();
  const std::string expected =
      "MCP protocol error on `fake`: message longer than 64 MiB without a line end; server "
      "dropped";
  auto result = client.call_tool("echo", {{"text", "x"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), expected);
  // Dropping the server must also end its process, not just close the pipes.
  EXPECT_TRUE(testing::process_ends(pid));
  // Every later request fails at once with the same error, nothing is written.
  for (int i = 0; i < 2; ++i) {
    auto again = client.request("initialize", json::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), expected);
  }
}

TEST(McpClient, WriteToAServerThatDoesNotReadTimesOut) {
  auto client = spawn_ok({"--no-read"}, kShort);
  // 1 << 20 bytes, 1,048,576, is written to a server that never reads, so the write blocks on a
  // full pipe and counts against the kShort limit.
  const std::string text(1 << 20, 'y');  // far more than a pipe holds
  auto result = client.call_tool("echo", {{"text", text}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, McpError::Kind::kTimeout);
  // The server still reads nothing, so the second call cannot get through either and times out as
  // well.
  auto again = client.call_tool("echo", {{"text", "x"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, McpError::Kind::kTimeout);
}

// A request whose write gave up half-way is finished before the next one, so the server sees
// whole lines once it reads again.
TEST(McpClient, HalfWrittenRequestIsCompletedBeforeTheNext) {
  auto client = spawn_ok({"--stall"}, kShort);
  // More than a pipe holds; "empty" keeps the late answer small.
  const std::string text(256 << 10, 'y');
  auto first = client.call_tool("empty", {{"padding", text}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, McpError::Kind::kTimeout);
  // SIGUSR1 goes to the stalled server before the retry; kill returning 0 also shows the process
  // is still alive after the timed-out write.
  ASSERT_EQ(::kill(client.pid(), SIGUSR1), 0);
  auto retry = client.call_tool("echo", {{"text", "next"}});
  // The retry only succeeds if the rest of the first request was written before it, since a
  // cut-off line would corrupt what the server reads next.
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(tool_result_text(*retry), "next");
}

// The message carries the server name and the system error text followed by its number, 2 for a
// missing program.
TEST(McpClient, SpawnFailureNamesServerAndSystemError) {
  config::McpServer server;
  server.name = "ghost";
  server.command = "kavro-test-no-such-program";
  auto client = McpClient::spawn(server);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "failed to spawn MCP server `ghost`: No such file or directory (os error 2)");
}

// When a name appears twice in the extra environment, the later value wins, and anything not set
// there comes from our own environment.
TEST(McpClient, ServerGetsExtraEnvironmentAndOurDirectory) {
  auto server = fake_server({});
  server.env = {{"KAVRO_MCP_TEST_VALUE", "first"}, {"KAVRO_MCP_TEST_VALUE", "second"}};
  auto client = McpClient::spawn(server);
  ASSERT_TRUE(client);
  auto value = client->call_tool("env", {{"name", "KAVRO_MCP_TEST_VALUE"}});
  ASSERT_TRUE(value);
  EXPECT_EQ(tool_result_text(*value), "second");
  auto home = client->call_tool("env", {{"name", "PATH"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(tool_result_text(*home), std::getenv("PATH"));
  auto cwd = client->call_tool("cwd", json::object());
  ASSERT_TRUE(cwd);
  // The server runs in the same working directory as the test process.
  EXPECT_EQ(tool_result_text(*cwd), std::filesystem::current_path().string());
}

// The limit in production: a request with no answer fails after 30 seconds, counted from the
// write, and the next request still works.
TEST(McpClient, DefaultLimitIsThirtySeconds) {
  auto client = spawn_ok({});
  // With no limit given, spawn_ok uses kRequestTimeout, which the client reports as 30 seconds.
  EXPECT_EQ(client.timeout(), 30s);
  const auto start = std::chrono::steady_clock::now();
  auto slow = client.call_tool("late", json::object());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "MCP request timed out after 30s");
  // At least 30 s and below 40 s: the limit is counted from the write and is not stretched by the
  // retry of the next call.
  EXPECT_GE(elapsed, 30s);
  EXPECT_LT(elapsed, 40s);
  EXPECT_TRUE(client.call_tool("echo", {{"text", "x"}}));
}

}  // namespace
}  // namespace kavro::mcp
