// The files kavro writes in the user's folders (the MCP server file, the debug log) may be
// links, and a link may end at a FIFO or a device: people link a configuration file to
// /dev/null to switch it off. The built program must neither rename a file over such a node
// (it would be gone, and the servers stored nowhere) nor wait on it. The nodes are made in the
// test's own folder; a device node needs root, which CI has.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::report;
using testing::run_kavro;
using testing::text_answer;
using testsupport::read_file;
using testsupport::write_file;

class NonRegularFilesTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    nodes_ = root() / "nodes";
    fs::create_directories(nodes_);
  }

  fs::path mcp_file() const { return home() / ".config/kavro/mcp-servers.toml"; }
  fs::path debug_log() const { return home() / ".local/share/kavro/logs/debug.log"; }

  // Makes a FIFO ("fifo") or a character device node ("dev", with /dev/null's numbers) at
  // `path`; false when this user may not (a device node needs root).
  static bool make_node(const std::string& kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (kind == "fifo") return ::mkfifo(path.c_str(), 0600) == 0;
    return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  }

  // The kinds this user can make: the FIFO always, the device node as root.
  std::vector<std::string> kinds() const {
    std::vector<std::string> made = {"fifo"};
    if (make_node("dev", nodes_ / "probe")) {
      fs::remove(nodes_ / "probe");
      made.push_back("dev");
    }
    return made;
  }

  static struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  fs::path nodes_;
};

TEST_F(NonRegularFilesTest, McpAddAndInitRefuseAFifoOrDeviceAndKeepIt) {
  const auto made = kinds();
  for (const auto& kind : made) {
    for (const bool linked : {true, false}) {
      for (const auto& args : {std::vector<std::string>{"mcp", "add", "zz", "--", "true"},
                               std::vector<std::string>{"mcp", "init"}}) {
        const std::string what =
            fmt::format("{} {} {}", kind, linked ? "linked" : "in place", fmt::join(args, " "));
        SCOPED_TRACE(what);
        fs::remove_all(nodes_);
        fs::remove_all(mcp_file().parent_path());
        fs::create_directories(mcp_file().parent_path());
        const fs::path node = linked ? nodes_ / kind : mcp_file();
        ASSERT_TRUE(make_node(kind, node));
        if (linked) fs::create_symlink(node, mcp_file());
        const struct stat before = status_of(node);

        const auto run = run_kavro(args);
        EXPECT_EQ(run.status, 1) << report(run);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("Error: failed to write configuration to " +
                                        mcp_file().string() + ": not a regular file\n"))
            << run.err;

        const struct stat after = status_of(node);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(fs::is_symlink(mcp_file()), linked);
        // No temporary file is left beside the node.
        EXPECT_EQ(std::distance(fs::directory_iterator(node.parent_path()), {}), 1);
      }
    }
  }
  if (made.size() == 1) GTEST_SKIP() << "not root: no device node made, only the FIFO ran";
}

// A link still leads where it did: to a file not made yet, or to a regular file, which is
// replaced while the link stays.
TEST_F(NonRegularFilesTest, McpFileLinkedToAMissingOrRegularFileIsWrittenThrough) {
  const fs::path dotfile = root() / "dotfiles/mcp.toml";
  fs::create_directories(dotfile.parent_path());
  fs::create_directories(mcp_file().parent_path());
  fs::create_symlink(dotfile, mcp_file());

  auto run = run_kavro({"mcp", "init"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Created MCP config at " + mcp_file().string() + "\n");
  EXPECT_NE(read_file(dotfile).find("name = \"example\""), std::string::npos);

  run = run_kavro({"mcp", "add", "zz", "--", "true"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Added MCP server `zz`\n");
  EXPECT_TRUE(fs::is_symlink(mcp_file()));
  EXPECT_NE(read_file(dotfile).find("name = \"zz\""), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfile.parent_path()), {}), 1);
}

// Opening a FIFO for writing waits for a reader: the run used to hang before its first request.
// run_kavro's deadline turns a hang into a failure.
TEST_F(NonRegularFilesTest, VerboseRunWithADebugLogThatIsNoFileGoesOnWithoutIt) {
  const auto made = kinds();
  for (const auto& kind : made) {
    SCOPED_TRACE(kind);
    fs::remove_all(debug_log().parent_path());
    ASSERT_TRUE(make_node(kind, debug_log()));
    const struct stat before = status_of(debug_log());
    server_.enqueue(text_answer({"answered"}));

    const auto run = kavro({"--verbose", "-p", "hi"});
    EXPECT_EQ(run.status, 0) << report(run);
    EXPECT_EQ(run.err, "Warning: could not open log file " + debug_log().string() +
                           ": not a regular file\n");
    // The log goes to standard output instead, as for any log file that cannot be opened.
    EXPECT_NE(run.out.find("answered"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("kavro_agent::loop_: agent llm round start"), std::string::npos);
    const struct stat after = status_of(debug_log());
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  EXPECT_EQ(server_.requests().size(), made.size());
  if (made.size() == 1) GTEST_SKIP() << "not root: no device node made, only the FIFO ran";
}

}  // namespace
}  // namespace kavro::cli
