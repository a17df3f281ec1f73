// A workspace holding a folder chain longer than any path the system opens in one call, and
// deeper than the handles a walk keeps: every tool must reach into it as into any other folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"

namespace kavro::tools {
namespace {

using nlohmann::json;
using testing::touch;

class LongPathTest : public testing::WorkspaceTest {
 protected:
  static long open_descriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  }
  std::string error_of(const Tool& tool, const json& args) const {
    const auto out = run_tool(tool, args);
    EXPECT_FALSE(out.has_value()) << args;
    return out ? "" : out.error().message();
  }

  std::unique_ptr<Tool> read_ = make_read_tool();
  std::unique_ptr<Tool> write_ = make_write_tool();
  std::unique_ptr<Tool> edit_ = make_edit_tool();
  std::unique_ptr<Tool> list_ = make_list_dir_tool();
  std::unique_ptr<Tool> glob_ = make_glob_tool();
  std::unique_ptr<Tool> grep_ = make_grep_tool({});
  std::unique_ptr<Tool> definition_ = make_definition_tool();
};

TEST_F(LongPathTest, EveryToolWorksInAChainLongerThanAnyPath) {
  testing::DeepFolder deep(ws_, 6000, 2);
  const std::string dir = deep.relative();
  ASSERT_GE(dir.size(), 6000u);
  ASSERT_GT(deep.depth(), 1000u);
  const long open_before = open_descriptors();

  // write makes a file and a new folder down there; read, edit and list_dir reach them.
  const std::string file = dir + "/deep.rs";
  EXPECT_EQ(run_tool_ok(*write_, {{"path", file}, {"content", "fn deep_marker() {}\n"}}),
            "Wrote 20 bytes to " + file);
  EXPECT_EQ(run_tool_ok(*write_, {{"path", dir + "/new/n.txt"}, {"content", "n"}}),
            "Wrote 1 bytes to " + dir + "/new/n.txt");
  EXPECT_EQ(run_tool_ok(*read_, {{"path", file}}), "     1|fn deep_marker() {}\n");
  EXPECT_EQ(run_tool_ok(*edit_, {{"path", "./" + file},
                                 {"old_string", "deep_marker"},
                                 {"new_string", "deep_found"}}),
            "Updated ./" + file);
  EXPECT_EQ(run_tool_ok(*read_, {{"path", file}}), "     1|fn deep_found() {}\n");
  EXPECT_EQ(run_tool_ok(*list_, {{"path", dir}}), "[dir] new\n[file] deep.rs");

  // Links down there are resolved like anywhere else: inside is fine, outside is refused.
  ASSERT_EQ(::symlinkat("deep.rs", deep.bottom(), "alias.rs"), 0);
  ASSERT_EQ(::symlinkat("/etc", deep.bottom(), "out"), 0);
  EXPECT_EQ(run_tool_ok(*read_, {{"path", dir + "/alias.rs"}}), "     1|fn deep_found() {}\n");
  EXPECT_EQ(error_of(*read_, {{"path", dir + "/out/hostname"}}),
            "path not allowed: " + dir + "/out/hostname");
  EXPECT_EQ(error_of(*write_, {{"path", dir + "/out/x"}, {"content", "x"}}),
            "path not allowed: " + dir + "/out/x");

  // The searches find it, and what lies beside the chain near the top.
  touch(ws_ / "top.rs", "fn top_marker() {}\n");
  EXPECT_EQ(run_tool_ok(*glob_, {{"pattern", "**/*.rs"}}), file + "\ntop.rs");
  const std::string grep = run_tool_ok(*grep_, {{"pattern", "fn (deep_found|top_marker)"}});
  EXPECT_EQ(testing::as_set(testing::split_lines(grep)),
            (std::set<std::string>{file + ":1:fn deep_found() {}", "top.rs:1:fn top_marker() {}"}));
  EXPECT_EQ(run_tool_ok(*definition_, {{"symbol", "deep_found"}}), file + ":1:fn deep_found() {}");

  EXPECT_EQ(open_descriptors(), open_before) << "a call left a handle open";
}

}  // namespace
}  // namespace kavro::tools
