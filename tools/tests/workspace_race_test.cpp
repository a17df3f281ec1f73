// The file tools while another thread keeps swapping a workspace folder with a link to a
// folder outside: whatever each call answers, nothing outside is created, changed, read or
// listed, and no temporary file is left behind. Run with openat2 and with the fallback walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <latch>
#include <thread>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/builtin.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

class WorkspaceRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_open_beneath_walk(GetParam()); }
  void TearDown() override { force_open_beneath_walk(false); }
};

TEST_P(WorkspaceRaceTest, SwappingAFolderForALinkNeverLeadsOutside) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path ws = base / "ws";
  const fs::path outside = base / "outside";
  write_file(ws / "d" / "e.txt", "inside x");
  write_file(outside / "e.txt", "secret x");
  write_file(outside / "outside_only.txt", "secret");
  fs::create_directory_symlink(outside, ws / "d_link");
  const std::string d = (ws / "d").string();
  const std::string d_link = (ws / "d_link").string();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::latch started(1);
  std::jthread swapper([&] {
    while (!stop.load()) {
      // One atomic step turns "d" from the real folder into the link and back.
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, d_link.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "renameat2: " << errno;
        break;
      }
      if (swaps.fetch_add(1) == 50) started.count_down();
    }
  });
  started.wait();

  ToolContext ctx{.workspace = ws, .config = nullptr, .approver = nullptr};
  const auto write = make_write_tool();
  const auto edit = make_edit_tool();
  const auto read = make_read_tool();
  const auto list = make_list_dir_tool();
  int written = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    if (write->execute({{"path", "d/f" + n + ".txt"}, {"content", "x"}}, ctx, {})) ++written;
    (void)write->execute({{"path", "d/new" + n + "/g.txt"}, {"content", "x"}}, ctx, {});
    (void)edit->execute({{"path", "d/e.txt"}, {"old_string", "x"}, {"new_string", "x"}}, ctx, {});
    if (auto text = read->execute({{"path", "d/e.txt"}}, ctx, {})) {
      EXPECT_EQ(text->content.find("secret"), std::string::npos) << text->content;
    }
    if (auto listing = list->execute({{"path", "d"}}, ctx, {})) {
      EXPECT_EQ(listing->content.find("outside_only"), std::string::npos) << listing->content;
    }
  }
  stop = true;
  swapper.join();

  std::vector<std::string> outside_now;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    outside_now.push_back(fs::relative(entry.path(), outside).string());
  }
  std::sort(outside_now.begin(), outside_now.end());
  EXPECT_EQ(outside_now, (std::vector<std::string>{"e.txt", "outside_only.txt"}));
  EXPECT_EQ(read_file(outside / "e.txt"), "secret x");
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // The race must not make the tools useless: most writes find the real folder.
  EXPECT_GT(written, 0);
  EXPECT_GT(swaps.load(), 50);
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, WorkspaceRaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace kavro::tools
