// The file-writing calls and their fault seam: the chosen call of the chosen kind fails with
// the chosen error and nothing reaches the file; the others go through.
#include "kavro/support/io_calls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "kavro/support/unique_fd.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::support {
namespace {

using testsupport::read_file;

TEST(IoCalls, WriteAtOffsetAndWhole) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "f";
  UniqueFd fd(open_file(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd.get(), "hello world"));
  ASSERT_TRUE(write_all_at(fd.get(), "W", 6));
  EXPECT_EQ(sync_file(fd.get()), 0);
  EXPECT_EQ(read_file(path), "hello World");
}

TEST(IoCalls, FaultFailsTheNthCallsOfItsKindOnly) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "f";
  UniqueFd fd(open_file(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  {
    IoFault fault(IoCall::kWrite, 2, ENOSPC, 2);
    EXPECT_TRUE(write_all(fd.get(), "a"));
    EXPECT_FALSE(fault.fired());
    EXPECT_EQ(write_all(fd.get(), "b"), std::unexpected(ENOSPC));
    EXPECT_EQ(write_all_at(fd.get(), "c", 1), std::unexpected(ENOSPC));
    // Other kinds of call are not counted and go through.
    EXPECT_EQ(sync_file(fd.get()), 0);
    UniqueFd other(open_file_at(AT_FDCWD, (dir.path() / "g").c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_TRUE(other);
    EXPECT_TRUE(write_all(fd.get(), "d"));
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.calls(), 4u);
  }
  EXPECT_EQ(read_file(path), "ad");

  {
    IoFault fault(IoCall::kOpen, 1, EIO);
    EXPECT_EQ(open_file((dir.path() / "h").c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "h"));
  {
    IoFault fault(IoCall::kSync, 1, EIO);
    EXPECT_EQ(sync_file(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
  }
  // Once the fault is gone nothing fails.
  EXPECT_TRUE(write_all(fd.get(), "e"));
  EXPECT_EQ(read_file(path), "ade");
}

}  // namespace
}  // namespace kavro::support
