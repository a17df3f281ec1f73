// Reading files a cloned repository may have shaped: links out of a folder, FIFOs, endless and
// huge files. Nothing here may wait, and nothing past the bound may be read whole.
#include "kavro/support/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kavro/support/unique_fd.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::support {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// A file of `size` bytes that takes no room on disk.
void make_sparse(const fs::path& path, off_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

using Read = std::expected<std::string, std::error_code>;

// The error a read ended with. A read that was to fail but gave text fails the test with a
// message (and the empty error, which matches no expected one), not with a crash.
std::error_code error_of(const Read& read) {
  if (read) {
    ADD_FAILURE() << "the read gave " << read->size() << " bytes instead of an error";
    return {};
  }
  return read.error();
}

// The text read, or the error's text, so a failed comparison shows which it was.
std::string text_of(const Read& read) {
  return read ? *read : "<error: " + read.error().message() + ">";
}

Read read_users(const fs::path& path) { return read_regular_file(path, FileScope::users_own()); }

Read read_in(const fs::path& path, const fs::path& root) {
  return read_regular_file(path, FileScope::within_project(root));
}

// Puts the no-/proc check and the hook between open and check back when a test ends.
struct ProjectReadSeams {
  explicit ProjectReadSeams(bool by_name) { force_project_check_by_name(by_name); }
  ~ProjectReadSeams() {
    force_project_check_by_name(false);
    set_project_read_hook({});
  }
  ProjectReadSeams(const ProjectReadSeams&) = delete;
  ProjectReadSeams& operator=(const ProjectReadSeams&) = delete;
};

bool proc_fd_readable() { return ::access("/proc/self/fd", R_OK) == 0; }

TEST(RegularFile, ReadsOnlyRegularFilesUpToTheBound) {
  testsupport::TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "plain", "hello");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);  // no writer: an open that waits hangs
  fs::create_directory(d / "folder");
  make_sparse(d / "at_bound", static_cast<off_t>(kMaxTextFileBytes));
  make_sparse(d / "past_bound", static_cast<off_t>(kMaxTextFileBytes) + 1);
  make_sparse(d / "huge", off_t{256} << 20);
  fs::create_symlink("plain", d / "link_to_plain");
  fs::create_symlink("fifo", d / "link_to_fifo");

  EXPECT_EQ(text_of(read_users(d / "plain")), "hello");
  EXPECT_EQ(text_of(read_users(d / "link_to_plain")), "hello");
  const Read at_bound = read_users(d / "at_bound");
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ(at_bound->size(), kMaxTextFileBytes);

  const std::error_code not_regular = FileRefusal::kNotRegular;
  const std::error_code too_large = FileRefusal::kTooLarge;
  EXPECT_EQ(error_of(read_users(d / "fifo")), not_regular);
  EXPECT_EQ(error_of(read_users(d / "link_to_fifo")), not_regular);
  EXPECT_EQ(error_of(read_users("/dev/null")), not_regular);
  EXPECT_EQ(error_of(read_users(d / "folder")), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(error_of(read_users(d / "missing")), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error_of(read_users(d / "past_bound")), too_large);
  EXPECT_EQ(error_of(read_users(d / "huge")), too_large);
  // "Regular" by its kind, size 0, and without end.
  if (::access("/proc/self/pagemap", R_OK) == 0) {
    EXPECT_EQ(error_of(read_users("/proc/self/pagemap")), too_large);
  }

  EXPECT_EQ(too_large.message(), "the file is larger than 4 MiB");
  EXPECT_EQ(std::error_code(FileRefusal::kOutsideRoot).message(),
            "the file's link leads outside the project");
  EXPECT_EQ(std::error_code(FileRefusal::kInGitFolder).message(),
            "the file's link leads into a .git folder in the project");
  EXPECT_EQ(not_regular.message(), "not a regular file");
}

// The same reader with another bound, by folder handle, with or without following a final link.
TEST(RegularFile, ReadsByHandleUpToTheGivenBound) {
  testsupport::TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  fs::create_symlink("ten", d / "link");
  UniqueFd handle(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle);

  EXPECT_EQ(text_of(read_regular_file_at(handle.get(), "ten", false, 10)), "0123456789");
  EXPECT_EQ(error_of(read_regular_file_at(handle.get(), "ten", false, 9)),
            std::error_code(FileRefusal::kTooLarge));
  EXPECT_EQ(text_of(read_regular_file_at(handle.get(), "link", true, 10)), "0123456789");
  EXPECT_EQ(error_of(read_regular_file_at(handle.get(), "link", false, 10)),
            std::error_code(FileRefusal::kNotRegular));
  EXPECT_EQ(error_of(read_regular_file_at(handle.get(), "fifo", false, 10)),
            std::error_code(FileRefusal::kNotRegular));
  EXPECT_EQ(text_of(read_regular_file_at(AT_FDCWD, (d / "ten").c_str(), false, 10)), "0123456789");
}

// Each case runs twice: with the kernel's own answer from /proc, and the way it is checked
// where /proc cannot be read (resolving the name again, which must follow the links too).
TEST(RegularFile, InsideAFolderOnlyWhereTheLinksEnd) {
  testsupport::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path outside = dir.path() / "project-sibling";  // shares the prefix "project"
  const std::string token = "[remote] url = https://token@example.com";
  write_file(project / "docs/CLAUDE.md", "inside");
  write_file(outside / "secret", "outside");
  write_file(project / ".git/config", token);
  write_file(project / "vendor/lib/.git/config", token);
  // Git on a case-insensitive file system takes these for .git.
  write_file(project / ".GIT/config", token);
  write_file(project / "vendor/.Git/config", token);
  fs::create_directories(project / "sub");
  fs::create_symlink("docs/CLAUDE.md", project / "AGENTS.md");
  fs::create_symlink("../docs/CLAUDE.md", project / "sub/up_and_back");
  fs::create_symlink("../project-sibling/secret", project / "relative_out");
  fs::create_symlink(outside / "secret", project / "absolute_out");
  fs::create_symlink("/proc/self/environ", project / "environ");
  fs::create_symlink(outside, project / "folder_out");
  fs::create_symlink(project / "docs", project / "folder_in");
  fs::create_symlink(".git/config", project / "git_config");
  fs::create_symlink("vendor/lib/.git/config", project / "nested_git_config");
  fs::create_symlink(".git", project / "git_folder");
  fs::create_symlink(".GIT/config", project / "upper_git_config");
  fs::create_symlink("vendor/.Git", project / "mixed_git_folder");

  const std::error_code outside_root = FileRefusal::kOutsideRoot;
  const std::error_code in_git = FileRefusal::kInGitFolder;
  struct Case {
    const char* name;
    std::error_code refused;  // none: the file is read
  };
  std::vector<Case> cases = {
      {"docs/CLAUDE.md", {}},
      {"AGENTS.md", {}},
      {"sub/up_and_back", {}},
      {"folder_in/CLAUDE.md", {}},
      {"relative_out", outside_root},
      {"absolute_out", outside_root},
      {"folder_out/secret", outside_root},
      {"git_config", in_git},
      {"nested_git_config", in_git},
      {"git_folder/config", in_git},
      {".git/config", in_git},
      {"upper_git_config", in_git},
      {"mixed_git_folder/config", in_git},
  };
  // In a mount namespace without /proc the link leads nowhere, which shows nothing.
  if (::access("/proc/self/environ", R_OK) == 0) cases.push_back({"environ", outside_root});
  for (const bool by_name : {false, true}) {
    const ProjectReadSeams seams(by_name);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_name ? " (by name)" : " (via /proc)"));
      const Read text = read_in(project / c.name, project);
      if (c.refused) {
        EXPECT_EQ(error_of(text), c.refused);
      } else {
        EXPECT_EQ(text_of(text), "inside");
      }
      // The user's own file may link anywhere.
      EXPECT_TRUE(read_users(project / c.name).has_value());
    }

    // The folder is itself resolved: a project reached through a link still holds its files.
    const fs::path via = dir.path() / "via_link";
    if (!fs::is_symlink(via)) fs::create_symlink(project, via);
    EXPECT_EQ(text_of(read_in(via / "AGENTS.md", via)), "inside");
    EXPECT_EQ(error_of(read_in(via / "absolute_out", via)), outside_root);
    EXPECT_EQ(error_of(read_in(via / "git_config", via)), in_git);
  }
}

// A linked work tree inside the folder of its main repository: the main repository's .git
// folder is above the project, not in it, and a `.git` file in the project is no folder.
TEST(RegularFile, AProjectInsideAnotherRepositoryReadsItsOwnFiles) {
  testsupport::TempDir dir;
  const fs::path main = dir.path() / "main";
  const fs::path worktree = main / "wt/feature";
  write_file(main / ".git/worktrees/feature/HEAD", "ref: refs/heads/feature\n");
  write_file(worktree / ".git", "gitdir: ../../.git/worktrees/feature\n");
  write_file(worktree / "AGENTS.md", "inside");
  for (const bool by_name : {false, true}) {
    const ProjectReadSeams seams(by_name);
    EXPECT_EQ(text_of(read_in(worktree / "AGENTS.md", worktree)), "inside") << by_name;
  }
}

// What the descriptor holds decides, not what the name leads to by the time it is checked. A
// hook between the open and the check swaps the file; each swap is run with the kernel's
// answer and without /proc.
TEST(RegularFile, ASwapBetweenOpenAndCheckLeaksNothing) {
  testsupport::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "secret", "outside");
  write_file(outside / "docs/CLAUDE.md", "outside");

  // Opened through a link to the outside secret; by the check, an inside file has the name.
  const auto link_then_file = [&] {
    write_file(project / "AGENTS.md.new", "inside");
    fs::rename(project / "AGENTS.md.new", project / "AGENTS.md");
  };
  // Opened through a folder link that leads out; by the check, a real folder is there.
  const auto folder_link_then_folder = [&] {
    fs::remove(project / "docs");
    write_file(project / "docs/CLAUDE.md", "inside");
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> swap;
    const char* read;
  };
  const Case cases[] = {
      {"a link swapped for a file",
       [&] { fs::create_symlink(outside / "secret", project / "AGENTS.md"); }, link_then_file,
       "AGENTS.md"},
      {"a folder link swapped for a folder",
       [&] { fs::create_symlink(outside / "docs", project / "docs"); }, folder_link_then_folder,
       "docs/CLAUDE.md"},
  };
  for (const bool by_name : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_name ? " (by name)" : " (via /proc)"));
      fs::remove_all(project);
      fs::create_directories(project);
      c.prepare();
      const ProjectReadSeams seams(by_name);
      set_project_read_hook(c.swap);
      const Read text = read_in(project / c.read, project);
      EXPECT_EQ(error_of(text), std::error_code(FileRefusal::kOutsideRoot));
      set_project_read_hook({});
      // Once the swap is done, the inside file reads as usual.
      EXPECT_EQ(text_of(read_in(project / c.read, project)), "inside");
    }
  }
}

// The other way round: an inside file is opened, then moved aside and its name made a link out.
// The kernel still knows the opened file is in the project, and it is read; the name alone no
// longer says so, and without /proc the file is left out rather than trusted.
TEST(RegularFile, TheKernelsAnswerIsUsedWhereThereIsOne) {
  testsupport::TempDir dir;
  const fs::path project = dir.path() / "project";
  write_file(project / "AGENTS.md", "inside");
  write_file(dir.path() / "outside/secret", "outside");
  const auto swap = [&] {
    fs::rename(project / "AGENTS.md", project / "AGENTS.md.old");
    fs::create_symlink(dir.path() / "outside/secret", project / "AGENTS.md");
  };
  const auto reset = [&] {
    fs::remove(project / "AGENTS.md");
    fs::rename(project / "AGENTS.md.old", project / "AGENTS.md");
  };

  {
    const ProjectReadSeams seams(/*by_name=*/true);
    set_project_read_hook(swap);
    EXPECT_EQ(error_of(read_in(project / "AGENTS.md", project)),
              std::error_code(FileRefusal::kOutsideRoot));
  }
  reset();
  if (!proc_fd_readable())
    GTEST_SKIP() << "/proc/self/fd is not readable here: only the check by name ran";
  const ProjectReadSeams seams(/*by_name=*/false);
  set_project_read_hook(swap);
  EXPECT_EQ(text_of(read_in(project / "AGENTS.md", project)), "inside");
}

TEST(RegularFile, PathIsWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a/b/c", "/a/b", true},
                        Case{"/a/b/c", "/a/b/", true}, Case{"/a/bc", "/a/b", false},
                        Case{"/a", "/a/b", false}, Case{"/x", "/", true}, Case{"/", "/", true}}) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace kavro::support
