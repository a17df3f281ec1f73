// Workspace entries that are not what they seem: a file the walk listed and that became a link
// to a file outside, a FIFO or a device before it was opened; ignore files that are FIFOs,
// links to /dev/zero or huge; read and edit of a FIFO, a device or a socket. Nothing outside
// is ever read, and every call answers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "kavro/config/config.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"
#include "search_git.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testing::touch;
using Result = std::expected<ToolOutput, ToolError>;
using testing::answers_at_once;

std::string text_of(const Result& r) { return r ? r->content : "error: " + r.error().message(); }

// A UNIX socket bound at `path`, kept open for the life of the object.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    EXPECT_LT(p.size(), sizeof addr.sun_path);
    p.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  }

 private:
  support::UniqueFd fd_;
};

// A rules file of exactly `size` bytes: `rules`, then comment lines.
void write_rules(const fs::path& path, std::string rules, std::size_t size) {
  while (rules.size() + 2 <= size) rules += "#\n";
  rules.resize(size, '#');
  touch(path, rules);
}

class SpecialFilesTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    outside_ = root() / "outside";
    touch(outside_ / "secret.rs", "fn target() { secret }\n");
  }
  void TearDown() override {
    set_search_open_hook({});
    WorkspaceTest::TearDown();
  }

  std::function<Result()> call(const std::string& tool, const nlohmann::json& args) {
    return [this, tool, args]() -> Result {
      std::unique_ptr<Tool> t;
      if (tool == "grep") t = make_grep_tool(config::GrepToolConfig{});
      if (tool == "glob") t = make_glob_tool();
      if (tool == "definition") t = make_definition_tool();
      if (tool == "read") t = make_read_tool();
      if (tool == "edit") t = make_edit_tool();
      return run_tool(*t, args);
    };
  }

  // Each time a search is about to open a file called `name`, it becomes a link to `target`
  // (`swap` "link") or a FIFO ("fifo"); `swaps` counts the times.
  static void swap_on_open(std::string name, std::string_view swap, fs::path target, int& swaps) {
    set_search_open_hook([=, &swaps](int dir, const char* opened) {
      if (opened != name) return;
      ++swaps;
      ASSERT_EQ(::unlinkat(dir, opened, 0), 0);
      if (swap == "link") {
        ASSERT_EQ(::symlinkat(target.c_str(), dir, opened), 0);
      } else {
        ASSERT_EQ(::mkfifoat(dir, opened, 0600), 0);
      }
    });
  }

  fs::path outside_;
};

// Between the walk's listing and the open, "a.rs" becomes something else: a link to a file
// outside the workspace, or a FIFO. The call neither reads nor waits for it, and goes on with
// the other files.
TEST_F(SpecialFilesTest, AFileSwappedAfterListingIsNeverRead) {
  struct Case {
    const char* tool;
    nlohmann::json args;
    std::string other;  // what the call still finds in "b.rs"
  };
  const std::vector<Case> cases = {
      {"grep", {{"pattern", "target"}}, "b.rs:1:fn target() {}\n"},
      {"definition", {{"symbol", "target"}}, "b.rs:1:fn target() {}"},
  };
  for (const char* swap : {"link", "fifo"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " with a " + swap);
      fs::remove_all(ws_);
      touch(ws_ / "a.rs", "fn target() { inside }\n");
      touch(ws_ / "b.rs", "fn target() {}\n");
      int swaps = 0;
      swap_on_open("a.rs", swap, outside_ / "secret.rs", swaps);
      const Result out = answers_at_once(call(c.tool, c.args), {ws_ / "a.rs"});
      set_search_open_hook({});
      EXPECT_EQ(swaps, 1);
      EXPECT_EQ(text_of(out), c.other);
    }
  }
}

// Between a folder's listing and the read of its .gitignore, the file becomes a FIFO or a link
// to rules outside the workspace. The search neither waits for it nor reads through the link:
// the file counts as absent, and every tool still finds "a.rs".
TEST_F(SpecialFilesTest, AnIgnoreFileSwappedAfterListingIsNeverRead) {
  touch(outside_ / "rules", "*.rs\n");
  for (const char* swap : {"link", "fifo"}) {
    for (const char* tool : {"grep", "glob", "definition"}) {
      SCOPED_TRACE(std::string(tool) + " with a " + swap);
      fs::remove_all(ws_);
      fs::create_directories(ws_ / ".git");
      touch(ws_ / ".gitignore", "*.tmp\n");
      touch(ws_ / "sub" / "a.rs", "fn target() {}\n");
      int swaps = 0;
      swap_on_open(".gitignore", swap, outside_ / "rules", swaps);
      const nlohmann::json args =
          std::string_view(tool) == "glob"   ? nlohmann::json{{"pattern", "**/*.rs"}}
          : std::string_view(tool) == "grep" ? nlohmann::json{{"pattern", "target"}}
                                             : nlohmann::json{{"symbol", "target"}};
      const Result out = answers_at_once(call(tool, args), {ws_ / ".gitignore"});
      set_search_open_hook({});
      EXPECT_GE(swaps, 1);  // grep and definition open it again as a file to search
      EXPECT_NE(text_of(out).find("sub/a.rs"), std::string::npos) << text_of(out);
    }
  }
}

// Ignore files a repository may ship in a hostile form. Each tree has a.rs, which no rule
// that is read ignores; every tool answers at once and finds it.
TEST_F(SpecialFilesTest, IgnoreFilesThatAreNoPlainFileCountAsAbsent) {
  struct Tree {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const auto fifo = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const std::vector<Tree> trees = {
      {".ignore as a FIFO", [&](const fs::path& ws) { fifo(ws / ".ignore"); }},
      {".gitignore as a FIFO",
       [&](const fs::path& ws) {
         fs::create_directories(ws / ".git");
         fifo(ws / "sub" / ".gitignore");
       }},
      {".gitignore linked to /dev/zero",
       [&](const fs::path& ws) {
         fs::create_directories(ws / ".git");
         fs::create_symlink("/dev/zero", ws / ".gitignore");
       }},
      {"info/exclude as a FIFO",
       [&](const fs::path& ws) { fifo(ws / ".git" / "info" / "exclude"); }},
      {".git pointer file as a FIFO", [&](const fs::path& ws) { fifo(ws / ".git"); }},
      {".ignore linked to rules outside",
       [&](const fs::path& ws) {
         touch(outside_ / "rules", "*.rs\n");
         fs::create_symlink(outside_ / "rules", ws / ".ignore");
       }},
      // One long comment line: the file is searched too, and millions of short lines would
      // make each call slow under the sanitizers.
      {".ignore larger than the bound",
       [&](const fs::path& ws) {
         touch(ws / ".ignore", "*.rs\n" + std::string(kRulesFileLimit - 4, '#'));
       }},
  };
  for (const auto& tree : trees) {
    for (const char* tool : {"grep", "glob", "definition"}) {
      SCOPED_TRACE(std::string(tree.name) + ", " + tool);
      fs::remove_all(ws_);
      touch(ws_ / "sub" / "a.rs", "fn target() {}\n");
      tree.make(ws_);
      std::vector<fs::path> fifos;
      for (const auto& e : fs::recursive_directory_iterator(ws_)) {
        if (e.is_fifo()) fifos.push_back(e.path());
      }
      const nlohmann::json args =
          std::string_view(tool) == "glob"   ? nlohmann::json{{"pattern", "**/*.rs"}}
          : std::string_view(tool) == "grep" ? nlohmann::json{{"pattern", "target"}}
                                             : nlohmann::json{{"symbol", "target"}};
      const Result out = answers_at_once(call(tool, args), fifos);
      EXPECT_NE(text_of(out).find("sub/a.rs"), std::string::npos) << text_of(out);
    }
  }
}

// The bound leaves real rule files alone, and the user's global excludes file may be a link.
TEST_F(SpecialFilesTest, RulesWithinTheBoundAndALinkedGlobalExcludesFileApply) {
  touch(ws_ / "a.rs", "fn target() {}\n");
  touch(ws_ / "b.txt", "target\n");
  touch(ws_ / "c.md", "target\n");
  fs::create_directories(ws_ / ".git");
  write_rules(ws_ / ".ignore", "*.rs\n", kRulesFileLimit);
  touch(root() / "dotfiles" / "gitignore", "*.md\n");
  fs::create_directories(root() / "xdg" / "git");
  fs::create_symlink(root() / "dotfiles" / "gitignore", root() / "xdg" / "git" / "ignore");
  ::setenv("XDG_CONFIG_HOME", (root() / "xdg").c_str(), 1);
  EXPECT_EQ(text_of(call("grep", {{"pattern", "target"}})()), "b.txt:1:target\n");
}

// read and edit refuse anything but a regular file at once, naming what it is.
TEST_F(SpecialFilesTest, ReadAndEditRefuseWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  const BoundSocket socket(ws_ / "sock");
  const bool have_device = ::mknod((ws_ / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  const bool have_block = ::mknod((ws_ / "loop").c_str(), S_IFBLK | 0600, ::makedev(7, 0)) == 0;
  struct Case {
    const char* path;
    const char* text;
    bool present;
  };
  const std::vector<Case> cases = {
      {"pipe", "IO error: pipe is a FIFO, not a regular file", true},
      {"sock", "IO error: sock is a socket, not a regular file", true},
      {"zero", "IO error: zero is a character device, not a regular file", have_device},
      {"loop", "IO error: loop is a block device, not a regular file", have_block},
  };
  const std::vector<fs::path> fifos = {ws_ / "pipe"};
  for (const auto& c : cases) {
    if (!c.present) continue;
    SCOPED_TRACE(c.path);
    const Result read = answers_at_once(call("read", {{"path", c.path}}), fifos);
    EXPECT_EQ(text_of(read), std::string("error: ") + c.text);
    const Result edit = answers_at_once(
        call("edit", {{"path", c.path}, {"old_string", "a"}, {"new_string", "b"}}), fifos);
    EXPECT_EQ(text_of(edit), std::string("error: ") + c.text);
  }
  EXPECT_TRUE(fs::is_fifo(ws_ / "pipe"));
  if (!have_device) GTEST_SKIP() << "mknod is refused here: devices were not tried";
  EXPECT_TRUE(fs::is_character_file(ws_ / "zero"));
}

}  // namespace
}  // namespace kavro::tools
