// Ctrl+C in print mode ends kavro without running destructors; the servers' process groups
// must not outlive it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fake_server.hpp"
#include "kavro/mcp/startup.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::mcp {
namespace {

class McpInterruptTest : public testsupport::TempEnvTest {};

using testing::process_ends;

TEST_F(McpInterruptTest, InterruptKillsTheServersBeforeEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child shares our temporary HOME
  const auto pidfile = root() / "server.pid";
  const auto childfile = root() / "grandchild.pid";
  testsupport::write_file(
      home() / ".config/kavro/mcp-servers.toml",
      fmt::format("[[servers]]\nname = \"fake\"\ncommand = \"{}\"\nargs = [\"--pidfile={}\", "
                  "\"--spawn-child={}\"]\n",
                  KAVRO_FAKE_MCP_SERVER, pidfile.string(), childfile.string()));
  EXPECT_EXIT(
      {
        auto manager = start_mcp_servers();
        if (manager == nullptr) std::_Exit(3);
        ::raise(SIGINT);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
  const pid_t server = std::stoi(testsupport::read_file(pidfile));
  const pid_t grandchild = std::stoi(testsupport::read_file(childfile));
  EXPECT_TRUE(process_ends(server));
  EXPECT_TRUE(process_ends(grandchild));
}

}  // namespace
}  // namespace kavro::mcp
