// kavro against a real MCP server (the reference "everything" server on Node.js): the
// handshake, its tool list and a call of its echo tool. Skipped when Node.js or the package
// is not there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "kavro/config/mcp_config.hpp"
#include "kavro/mcp/mcp_manager.hpp"

namespace kavro::mcp {
namespace {

TEST(EverythingServer, HandshakeToolListAndEcho) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path node = KAVRO_TEST_NODE;
  const std::filesystem::path script =
      std::filesystem::path(KAVRO_TEST_NPM_DIR) /
      "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (node.empty() || !std::filesystem::exists(node)) {
    GTEST_SKIP() << "Node.js not found; the real MCP server test needs it";
  }
  if (!std::filesystem::exists(script)) {
    GTEST_SKIP() << "@modelcontextprotocol/server-everything is not installed in "
                 << KAVRO_TEST_NPM_DIR << " (the test set-up could not install it with npm)";
  }
  config::McpServer server;
  server.name = "everything";
  server.command = node.string();
  server.args = {script.string(), "stdio"};
  auto connection = McpManager::connect_server(server);
  ASSERT_TRUE(connection) << connection.error().message();
  const auto& tools = (*connection)->tools();
  auto echo = std::find_if(tools.begin(), tools.end(),
                           [](const McpToolInfo& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools.end());
  EXPECT_FALSE(echo->description.empty());
  EXPECT_TRUE(echo->input_schema.is_object());

  auto result = (*connection)->call_tool("echo", {{"message", "hello from kavro"}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(tool_result_text(*result), "Echo: hello from kavro");
}

}  // namespace
}  // namespace kavro::mcp
