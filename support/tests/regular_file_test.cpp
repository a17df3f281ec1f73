// Reading files a cloned repository may have shaped: links out of a folder, FIFOs, endless and
// huge files. Nothing here may wait, and nothing past the bound may be read whole.
#include "kavro/support/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

  EXPECT_EQ(read_regular_file(d / "plain"), "hello");
  EXPECT_EQ(read_regular_file(d / "link_to_plain"), "hello");
  EXPECT_EQ(read_regular_file(d / "at_bound").value().size(), kMaxTextFileBytes);

  const std::error_code not_regular = FileRefusal::kNotRegular;
  const std::error_code too_large = FileRefusal::kTooLarge;
  EXPECT_EQ(read_regular_file(d / "fifo").error(), not_regular);
  EXPECT_EQ(read_regular_file(d / "link_to_fifo").error(), not_regular);
  EXPECT_EQ(read_regular_file("/dev/null").error(), not_regular);
  EXPECT_EQ(read_regular_file(d / "folder").error(),
            std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(read_regular_file(d / "missing").error(),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read_regular_file(d / "past_bound").error(), too_large);
  EXPECT_EQ(read_regular_file(d / "huge").error(), too_large);
  // "Regular" by its kind, size 0, and without end.
  if (::access("/proc/self/pagemap", R_OK) == 0) {
    EXPECT_EQ(read_regular_file("/proc/self/pagemap").error(), too_large);
  }

  EXPECT_EQ(too_large.message(), "the file is larger than 4 MiB");
  EXPECT_EQ(std::error_code(FileRefusal::kOutsideRoot).message(),
            "the file's link leads outside the project");
  EXPECT_EQ(not_regular.message(), "not a regular file");
}

TEST(RegularFile, InsideAFolderOnlyWhereTheLinksEnd) {
  testsupport::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path outside = dir.path() / "project-sibling";  // shares the prefix "project"
  write_file(project / "docs/CLAUDE.md", "inside");
  write_file(outside / "secret", "outside");
  fs::create_directories(project / "sub");
  fs::create_symlink("docs/CLAUDE.md", project / "AGENTS.md");
  fs::create_symlink("../docs/CLAUDE.md", project / "sub/up_and_back");
  fs::create_symlink("../project-sibling/secret", project / "relative_out");
  fs::create_symlink(outside / "secret", project / "absolute_out");
  fs::create_symlink("/proc/self/environ", project / "environ");
  fs::create_symlink(outside, project / "folder_out");
  fs::create_symlink(project / "docs", project / "folder_in");

  const std::error_code outside_root = FileRefusal::kOutsideRoot;
  struct Case {
    const char* name;
    bool allowed;
  };
  for (const Case& c :
       {Case{"docs/CLAUDE.md", true}, Case{"AGENTS.md", true}, Case{"sub/up_and_back", true},
        Case{"folder_in/CLAUDE.md", true}, Case{"relative_out", false}, Case{"absolute_out", false},
        Case{"environ", false}, Case{"folder_out/secret", false}}) {
    SCOPED_TRACE(c.name);
    const auto text = read_regular_file(project / c.name, &project);
    if (c.allowed) {
      EXPECT_EQ(text, "inside");
    } else {
      EXPECT_EQ(text.error(), outside_root);
    }
    // Without a folder to stay in, every link is followed.
    EXPECT_TRUE(read_regular_file(project / c.name).has_value());
  }

  // The folder is itself resolved: a project reached through a link still holds its files.
  fs::create_symlink(project, dir.path() / "via_link");
  const fs::path via = dir.path() / "via_link";
  EXPECT_EQ(read_regular_file(via / "AGENTS.md", &via), "inside");
  EXPECT_EQ(read_regular_file(via / "absolute_out", &via).error(), outside_root);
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
