// Connecting the configured servers, the MCP tools they offer, and the servers' lifetime.
#include "kavro/mcp/mcp_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_server.hpp"
#include "kavro/mcp/mcp_tool.hpp"
#include "kavro/mcp/startup.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "log_capture.hpp"

namespace kavro::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::capture_logs;
using testing::fake_server;
using testing::lines_starting;

using testing::kShort;

// Each test gets the temporary home of TempEnvTest, so the server file written here is the one the
// startup code reads.
class McpManagerTest : public testsupport::TempEnvTest {
 protected:
  void write_servers(std::string_view toml) {
    testsupport::write_file(home() / ".config/kavro/mcp-servers.toml", toml);
  }
  // Builds one TOML server table, quoting each string with its JSON form; for ("a", "b", {"x",
  // "y"}) it gives name = "a", command = "b", args = ["x", "y"] followed by a blank line.
  std::string server_entry(std::string_view name, std::string_view command,
                           std::vector<std::string> args = {}) {
    std::string entry = fmt::format("[[servers]]\nname = {}\ncommand = {}\nargs = [",
                                    json(name).dump(), json(command).dump());
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The separator goes before every argument except the first.
      entry += (i ? ", " : "") + json(args[i]).dump();
    }
    return entry + "]\n\n";
  }
};

// A tool that only marks its place in a registry.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  json parameters() const override { return json::object(); }
  bool requires_approval() const override { return false; }
  // Never called in these tests; it returns an empty output so the class can be registered.
  std::expected<tools::ToolOutput, tools::ToolError> execute(const json&, const tools::ToolContext&,
                                                             std::stop_token) const override {
    return tools::ToolOutput{};
  }

 private:
  std::string name_;
};

// Tool names in registry order, which is registration order in the checks below.
std::vector<std::string> names(const tools::ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& tool : registry.tools()) out.push_back(tool->name());
  return out;
}

using testing::process_ends;

pid_t read_pid(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(testsupport::read_file(file)));
}

// With no server file at all, both entry points return null and nothing is logged, not even at
// trace level.
TEST_F(McpManagerTest, NoServerFileMeansNoManagerAndNoEvents) {
  auto logs = capture_logs();
  EXPECT_EQ(McpManager::connect_all(), nullptr);
  EXPECT_EQ(start_mcp_servers(), nullptr);
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(McpManagerTest, InvalidServerFileIsLoggedAndSkipped) {
  auto logs = capture_logs();
  // A number where a list of tables is expected makes the file unparsable, and the whole file is
  // skipped.
  write_servers("servers = 5\n");
  EXPECT_EQ(start_mcp_servers(), nullptr);
  const auto warns =
      lines_starting(*logs,
                     "warning kavro_mcp::manager MCP initialization failed err=MCP "
                     "protocol error on `config`: failed to parse MCP configuration: ");
  EXPECT_EQ(warns.size(), 1u);
  EXPECT_TRUE(lines_starting(*logs, "info kavro::agent MCP connected").empty());
}

TEST_F(McpManagerTest, BrokenServerIsSkippedAndTheNextConnects) {
  auto logs = capture_logs();
  write_servers(server_entry("ghost", "kavro-test-no-such-program") +
                server_entry("good", KAVRO_FAKE_MCP_SERVER, {"--tools={}"}));
  auto manager = start_mcp_servers();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(manager->servers().size(), 1u);
  EXPECT_EQ(manager->servers()[0]->name(), "good");
  EXPECT_EQ(manager->tool_count(), 0u);
  const std::vector<std::string> expected = {
      "warning kavro_mcp::manager failed to connect MCP server server=ghost err=failed to spawn "
      "MCP server `ghost`: No such file or directory (os error 2)",
      "info kavro_mcp::manager connected MCP server server=good tools=0",
      "info kavro::agent MCP connected servers=1 tools=0",
  };
  // Debug lines depend on message contents, so only the warning and info events are compared, in
  // the order they were logged.
  std::vector<std::string> events;
  for (auto& line : logs->lines()) {
    if (!line.starts_with("debug")) events.push_back(line);
  }
  EXPECT_EQ(events, expected);
}

// When no server connects, connect_servers returns null rather than an empty manager; one warning
// is logged per server, in configuration order.
TEST_F(McpManagerTest, FailingServersGiveNoManager) {
  auto logs = capture_logs();
  const std::string bad_tools =
      R"(--tools={"tools":[{"name":"a","description":"x"},{"name":"b"}]})";
  auto manager = McpManager::connect_servers({fake_server({bad_tools}, "nodesc"),
                                              fake_server({"--error=initialize"}, "refuses"),
                                              fake_server({"--exit-before=tools/list"}, "quits")});
  EXPECT_EQ(manager, nullptr);
  const std::vector<std::string> expected = {
      "warning kavro_mcp::manager failed to connect MCP server server=nodesc err=MCP protocol "
      "error on `nodesc`: invalid tool definition: missing field `description`",
      "warning kavro_mcp::manager failed to connect MCP server server=refuses err=MCP protocol "
      "error on `refuses`: server says no",
      "warning kavro_mcp::manager failed to connect MCP server server=quits err=MCP server "
      "`quits` exited unexpectedly",
  };
  EXPECT_EQ(lines_starting(*logs, "warning"), expected);
}

TEST_F(McpManagerTest, StartUpSurvivesAHungServer) {
  auto logs = capture_logs();
  // The hung server costs only the kShort limit before startup moves on to the next server.
  auto manager = McpManager::connect_servers(
      {fake_server({"--hang=initialize"}, "hung"), fake_server({}, "fine")}, kShort);
  ASSERT_NE(manager, nullptr);
  // The hung server is dropped, so the working one takes the first slot.
  EXPECT_EQ(manager->servers()[0]->name(), "fine");
  EXPECT_EQ(lines_starting(*logs,
                           "warning kavro_mcp::manager failed to connect MCP server "
                           "server=hung err=MCP request timed out after 3s")
                .size(),
            1u);
}

TEST_F(McpManagerTest, ToolsAreRegisteredInOrderWithValidNames) {
  auto logs = capture_logs();
  // "mcp_" (4) + 56 + "_" (1) + "abc" (3) is exactly 64 characters, while "abcd" makes 65 and is
  // refused.
  const std::string long_server(56, 's');
  auto manager = McpManager::connect_servers({
      fake_server(
          {R"(--tools={"tools":[{"name":"echo","description":"Echo"},)"
           R"({"name":"we/ird","description":"W","inputSchema":{"type":"object"}},)"
           R"({"name":"get-sum","description":"dash"},{"name":"get_sum","description":"u"},)"
           R"({"name":"Café 2","description":"accent"}]})"},
          "my-server"),
      fake_server({R"(--tools={"tools":[{"name":"echo","description":"Again"}]})"}, "my.server"),
      fake_server({R"(--tools={"tools":[{"name":"abc","description":"fits"},)"
                   R"({"name":"abcd","description":"too long"}]})"},
                  long_server),
  });
  ASSERT_NE(manager, nullptr);
  // tool_count counts every tool the servers offered, 5 + 1 + 2, including the duplicate and the
  // over-long one that are not registered.
  EXPECT_EQ(manager->tool_count(), 8u);

  tools::ToolRegistry registry;
  registry.register_tool(std::make_unique<NamedTool>("read"));
  // MCP tools go in at the point of the call, between tools registered before and after it.
  register_mcp_tools(registry, *manager);
  registry.register_tool(std::make_unique<NamedTool>("task"));
  const std::string fits = "mcp_" + long_server + "_abc";
  ASSERT_EQ(fits.size(), 64u);
  // The tool part keeps "-" and "_"; only what a model service would refuse is replaced.
  EXPECT_EQ(names(registry),
            (std::vector<std::string>{"read", "mcp_my_server_echo", "mcp_my_server_we_ird",
                                      "mcp_my_server_get-sum", "mcp_my_server_get_sum",
                                      "mcp_my_server_Caf__2", fits, "task"}));
  const auto warns = lines_starting(*logs, "warning kavro_mcp::manager skipping MCP tool");
  ASSERT_EQ(warns.size(), 2u);
  // The first registration keeps the name, so the echo from my.server is the one skipped.
  EXPECT_EQ(warns[0],
            "warning kavro_mcp::manager skipping MCP tool server=my.server tool=echo "
            "name=mcp_my_server_echo reason=duplicate name");
  EXPECT_NE(warns[1].find("tool=abcd"), std::string::npos);
  EXPECT_NE(warns[1].find("reason=name longer than 64 characters"), std::string::npos);

  const tools::Tool* weird = registry.get("mcp_my_server_we_ird");
  ASSERT_NE(weird, nullptr);
  EXPECT_EQ(weird->description(), "W");
  // The tool's parameters are the server's inputSchema as given; a tool without one, like echo
  // below, has null parameters.
  EXPECT_EQ(weird->parameters(), json::parse(R"({"type":"object"})"));
  EXPECT_FALSE(weird->requires_approval());
  EXPECT_TRUE(registry.get("mcp_my_server_echo")->parameters().is_null());
  // The server is called by the tool's own name.
  auto out = registry.execute("mcp_my_server_we_ird", json::object(), tools::ToolContext{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "unknown tool we/ird");
}

TEST_F(McpManagerTest, ToolCallResults) {
  auto manager = McpManager::connect_servers({fake_server({}, "fake")}, kShort);
  ASSERT_NE(manager, nullptr);
  tools::ToolRegistry registry;
  register_mcp_tools(registry, *manager);
  struct Case {
    const char* tool;
    json args;
    // Either the expected output, with text and error flag, or the expected failure message.
    std::expected<tools::ToolOutput, std::string> result;
  };
  // A tool-level failure such as "fail" comes back as output with its error flag set, while a
  // malformed answer or a timeout makes the execute call itself fail.
  const Case cases[] = {
      {"echo", {{"text", "hi"}}, tools::ToolOutput{"hi", false}},
      {"multi", json::object(), tools::ToolOutput{"a\nb", false}},
      {"fail", json::object(), tools::ToolOutput{"it broke", true}},
      {"empty", json::object(), tools::ToolOutput{"", false}},
      {"bad", json::object(),
       std::unexpected("tool mcp_fake_bad failed: MCP protocol error on `fake`: invalid "
                       "tools/call response: invalid type for `content`: string \"not a list\", "
                       "expected a sequence")},
      {"late", json::object(),
       std::unexpected("tool mcp_fake_late failed: MCP request timed out after 3s")},
      {"echo", {{"text", "after the time-out"}}, tools::ToolOutput{"after the time-out", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto out = registry.execute(std::string("mcp_fake_") + c.tool, c.args, tools::ToolContext{});
    if (c.result) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.result);
    } else {
      ASSERT_FALSE(out);
      // Call failures become kFailed errors whose message names the registered tool ahead of the
      // client's error.
      EXPECT_EQ(out.error().kind(), tools::ToolError::Kind::kFailed);
      EXPECT_EQ(out.error().message(), c.result.error());
    }
  }
}

TEST_F(McpManagerTest, ConcurrentCallsToOneServerAreServedOneAtATime) {
  auto manager = McpManager::connect_servers({fake_server({"--noise"}, "fake")});
  ASSERT_NE(manager, nullptr);
  tools::ToolRegistry registry;
  register_mcp_tools(registry, *manager);
  std::atomic<int> wrong{0};
  {
    // The block ends only after every jthread joins, so the count is read after all 100 calls.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Each text is unique, "t-i", so any answer delivered to the wrong caller shows up as a
          // mismatch.
          const std::string text = fmt::format("{}-{}", t, i);
          auto out = registry.execute("mcp_fake_echo", {{"text", text}}, tools::ToolContext{});
          if (!out || out->content != text) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FairMutex, WaiterGivesUpOnStop) {
  FairMutex mutex;
  // An empty stop token never stops, so this lock simply takes the free mutex.
  ASSERT_TRUE(mutex.lock({}));
  std::stop_source stop;
  // The waiter queues behind the held lock; the stop makes its lock call return false instead of
  // blocking.
  std::jthread waiter([&] { EXPECT_FALSE(mutex.lock(stop.get_token())); });
  stop.request_stop();
  waiter.join();
  mutex.unlock();
  ASSERT_TRUE(mutex.lock({}));  // the abandoned ticket does not block the queue
  mutex.unlock();
}

TEST_F(McpManagerTest, ServerLivesUntilItsLastHolderIsGoneAndIsReaped) {
  const auto pidfile = root() / "server.pid";
  const auto childfile = root() / "grandchild.pid";
  auto manager = McpManager::connect_servers({fake_server(
      {"--pidfile=" + pidfile.string(), "--spawn-child=" + childfile.string()}, "fake")});
  ASSERT_NE(manager, nullptr);
  const pid_t pid = read_pid(pidfile);
  const pid_t grandchild = read_pid(childfile);
  EXPECT_EQ(manager->servers()[0]->pid(), pid);

  auto registry = std::make_unique<tools::ToolRegistry>();
  register_mcp_tools(*registry, *manager);
  // The manager is released, but the registered tools still hold the server.
  manager.reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "a registered tool keeps the server";
  ASSERT_TRUE(registry->execute("mcp_fake_echo", {{"text", "still here"}}, tools::ToolContext{}));

  // Releasing the registry drops the last holder, which must kill the server and collect its exit
  // status.
  registry.reset();
  // Killed and reaped: not even a zombie of ours is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Whatever the server started went with its process group.
  EXPECT_TRUE(process_ends(grandchild));
}

}  // namespace
}  // namespace kavro::mcp
