// Path arguments against a real workspace with symbolic links in and out of it: every escape
// is refused, every legitimate path accepted and resolved through its links.
#include "kavro/tools/workspace_path.hpp"

#include <gtest/gtest.h>

#include "kavro/testsupport/temp_env.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// Sets up a canonical temp base holding the workspace "ws" and a sibling "outside", with links
// inside "ws" that point out, point back in, dangle or loop.
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base is canonical so the expected results, built from root_, compare equal to the
    // resolved canonical paths.
    base_ = fs::canonical(tmp_.path());
    root_ = base_ / "ws";
    outside_ = base_ / "outside";
    write_file(root_ / "file.txt", "x");
    write_file(root_ / "sub" / "inner.txt", "x");
    write_file(outside_ / "secret.txt", "x");
    fs::create_directory_symlink(outside_, root_ / "link_out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "link_out_file");
    // This link's target does not exist, yet following it would create a file outside, so it must
    // be refused.
    fs::create_symlink(outside_ / "planted.txt", root_ / "dangling_out");
    fs::create_symlink("../outside/planted.txt", root_ / "dangling_out_rel");
    fs::create_directory_symlink("sub", root_ / "link_in");
    fs::create_directory_symlink(root_ / "sub", root_ / "link_abs_in");
    fs::create_symlink("sub/new.txt", root_ / "dangling_in");
    // This link leads to the base. Going through it and back into "ws" is accepted, but the link
    // on its own is refused.
    fs::create_directory_symlink("..", root_ / "link_up");
    fs::create_symlink("loop", root_ / "loop");
    // Leaves the file system through a missing folder and comes back onto a link.
    fs::create_symlink("missing/../link_out", root_ / "sneaky");
    fs::create_symlink("missing/../link_in", root_ / "detour_in");
    fs::create_directory_symlink(root_, base_ / "alias");
  }

  TempDir tmp_;
  fs::path base_, root_, outside_;
};

// Empty and "." both give the root, repeated and trailing slashes are dropped, missing components
// are allowed, "~" is kept literally, and links are replaced by their inside targets.
TEST_F(WorkspacePathTest, AcceptsPathsThatStayInside) {
  struct Case {
    std::string path;
    std::string expected;  // relative to the canonical root; "" is the root itself
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"file.txt", "file.txt"},
      {"./sub/inner.txt", "sub/inner.txt"},
      {"sub//inner.txt/", "sub/inner.txt"},
      {"new/dir/file.txt", "new/dir/file.txt"},
      {"~/notes", "~/notes"},
      {"link_in/inner.txt", "sub/inner.txt"},
      {"link_abs_in/inner.txt", "sub/inner.txt"},
      {"link_in/not_yet.txt", "sub/not_yet.txt"},
      {"dangling_in", "sub/new.txt"},
      {"link_up/ws/file.txt", "file.txt"},
      {"detour_in/inner.txt", "sub/inner.txt"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_workspace_path(root_, c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.expected.empty() ? root_ : root_ / c.expected) << c.path;
  }
}

TEST_F(WorkspacePathTest, RefusesEveryEscape) {
  // A ".." in the argument is refused even when, as in "a/../b", it would land inside. An embedded
  // NUL is also refused, and the error text is the path exactly as given.
  const std::string cases[] = {
      "/etc/hosts",
      "..",
      "a/../b",
      "sub/../../outside/secret.txt",
      "link_out",
      "link_out/secret.txt",
      "link_out/not_yet.txt",
      "link_out_file",
      "dangling_out",
      "dangling_out_rel",
      "link_up",
      "link_up/outside/secret.txt",
      "loop",
      "sneaky/secret.txt",
      std::string("file.txt\0/../../x", 17),
      std::string("a\0b", 3),
  };
  for (const auto& path : cases) {
    auto resolved = resolve_workspace_path(root_, path);
    // The dereference is streamed only on failure, that is, when a path was wrongly resolved.
    ASSERT_FALSE(resolved) << path << " -> " << resolved->native();
    EXPECT_EQ(resolved.error().kind(), ToolError::Kind::kPathNotAllowed);
    EXPECT_EQ(resolved.error().text(), path);
  }
}

TEST_F(WorkspacePathTest, RootReachedThroughALinkOrRelativelyAcceptsNewFiles) {
  const fs::path relative_root = fs::relative(root_, fs::current_path());
  // The root may be given through a link or relative to the current directory. Results still come
  // back under the canonical root_, and escapes are still refused.
  for (const fs::path& root : {base_ / "alias", relative_root}) {
    auto existing = resolve_workspace_path(root, "file.txt");
    ASSERT_TRUE(existing) << root;
    EXPECT_EQ(*existing, root_ / "file.txt");
    auto fresh = resolve_workspace_path(root, "new/file.txt");
    ASSERT_TRUE(fresh) << root;
    EXPECT_EQ(*fresh, root_ / "new" / "file.txt");
    EXPECT_FALSE(resolve_workspace_path(root, "link_out/x"));
  }
}

}  // namespace
}  // namespace kavro::tools
