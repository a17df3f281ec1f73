// read, write, edit and list_dir on a real temporary workspace: their exact texts, their
// errors, and that a refused or failed call leaves the files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavro/support/io_calls.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Fixture that runs the tools on a real temporary folder. execute is called directly with a
// context holding the workspace path, while config and approver are null.
class FileToolsTest : public ::testing::Test {
 protected:
  std::expected<ToolOutput, ToolError> run(const Tool& tool, const json& args) {
    return tool.execute(args, ctx_, {});
  }
  // Expects success with is_error unset and returns the content. On failure it returns an empty
  // string, so the caller's comparison fails too while the test goes on.
  std::string ok(const Tool& tool, const json& args) {
    auto result = run(tool, args);
    EXPECT_TRUE(result) << args.dump() << ": " << result.error().message();
    if (!result) return {};
    EXPECT_FALSE(result->is_error);
    return result->content;
  }
  // Expects failure and returns its message. On an unexpected success it shows the content and
  // returns an empty string.
  std::string err(const Tool& tool, const json& args) {
    auto result = run(tool, args);
    EXPECT_FALSE(result) << args.dump() << ": " << result->content;
    return result ? std::string() : result.error().message();
  }
  // Turns a workspace-relative path into a path inside the temporary folder.
  fs::path at(const std::string& rel) const { return ctx_.workspace / rel; }

  TempDir tmp_;
  // tmp_ is declared before ctx_, so the folder already exists when fs::canonical runs; canonical
  // needs an existing path. The canonical form has no symlinks or dot parts.
  ToolContext ctx_{.workspace = fs::canonical(tmp_.path()), .config = nullptr, .approver = nullptr};
  std::unique_ptr<Tool> read_ = make_read_tool();
  std::unique_ptr<Tool> write_ = make_write_tool();
  std::unique_ptr<Tool> edit_ = make_edit_tool();
  std::unique_ptr<Tool> list_ = make_list_dir_tool();
};

TEST_F(FileToolsTest, SchemasAndNames) {
  EXPECT_EQ(
      read_->parameters().dump(),
      R"j({"properties":{"limit":{"description":"Number of lines to read","type":"integer"},)j"
      R"j("offset":{"description":"Start line (1-based)","type":"integer"},)j"
      R"j("path":{"description":"Relative file path","type":"string"}},)j"
      R"j("required":["path"],"type":"object"})j");
  EXPECT_EQ(edit_->parameters().dump(),
            R"j({"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},)j"
            R"j("path":{"type":"string"}},"required":["path","old_string","new_string"],)j"
            R"j("type":"object"})j");
  EXPECT_EQ(write_->parameters()["required"], json({"path", "content"}));
  // list_dir declares no required fields, because its path is optional.
  EXPECT_FALSE(list_->parameters().contains("required"));
  EXPECT_TRUE(write_->requires_approval());
  EXPECT_TRUE(edit_->requires_approval());
  EXPECT_FALSE(read_->requires_approval());
  EXPECT_FALSE(list_->requires_approval());
}

TEST_F(FileToolsTest, ReadWindows) {
  write_file(at("abc.txt"), "a\nb\nc");
  write_file(at("crlf.txt"), "one\r\ntwo\r\n");
  write_file(at("empty.txt"), "");
  write_file(at("nl.txt"), "\n");
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"path", "abc.txt"}}, "     1|a\n     2|b\n     3|c\n"},
      {{{"path", "abc.txt"}, {"offset", 0}}, "     1|a\n     2|b\n     3|c\n"},
      {{{"path", "abc.txt"}, {"offset", 1}}, "     1|a\n     2|b\n     3|c\n"},
      {{{"path", "abc.txt"}, {"offset", 2}, {"limit", 1}}, "     2|b\n"},
      {{{"path", "abc.txt"}, {"limit", 0}}, ""},
      {{{"path", "abc.txt"}, {"offset", 4}}, ""},
      {{{"path", "abc.txt"}, {"offset", 99}, {"limit", 5}}, ""},
      {{{"path", "abc.txt"}, {"offset", 3}, {"limit", UINT64_MAX}}, "     3|c\n"},
      {{{"path", "abc.txt"}, {"offset", -2}}, "     1|a\n     2|b\n     3|c\n"},
      {{{"path", "abc.txt"}, {"offset", 2.0}, {"limit", "1"}}, "     1|a\n     2|b\n     3|c\n"},
      {{{"path", "crlf.txt"}}, "     1|one\n     2|two\n"},
      {{{"path", "empty.txt"}}, ""},
      {{{"path", "nl.txt"}}, "     1|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(*read_, c.args), c.expected) << c.args.dump();

  // Numbers wider than the field are written in full.
  write_file(at("long.txt"), std::string(1000000, '\n'));
  EXPECT_EQ(ok(*read_, {{"path", "long.txt"}, {"offset", 1000000}}), "1000000|\n");
}

TEST_F(FileToolsTest, ReadErrors) {
  // The last three bytes are not valid UTF-8, and read rejects the file instead of replacing them.
  write_file(at("bad.bin"), std::string("ok\xff\xfe\x00", 5));
  fs::create_directory(at("dir"));
  // A missing path, a non-string path and a non-object argument all give the same missing-path
  // message.
  EXPECT_EQ(err(*read_, json::object()), "invalid arguments: missing path");
  EXPECT_EQ(err(*read_, {{"path", 3}}), "invalid arguments: missing path");
  EXPECT_EQ(err(*read_, json::array({"a.txt"})), "invalid arguments: missing path");
  // A path that climbs out with .. is refused before the filesystem is touched.
  EXPECT_EQ(err(*read_, {{"path", "../x"}}), "path not allowed: ../x");
  EXPECT_EQ(err(*read_, {{"path", "missing.txt"}}),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(err(*read_, {{"path", "dir"}}), "IO error: Is a directory (os error 21)");
  EXPECT_EQ(err(*read_, {{"path", "bad.bin"}}), "IO error: stream did not contain valid UTF-8");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndCountsBytes) {
  // The count is in bytes of the content, 6 here, and the missing folders new and deep are
  // created.
  EXPECT_EQ(ok(*write_, {{"path", "new/deep/f.txt"}, {"content", "\xe4\xbd\xa0\xe5\xa5\xbd"}}),
            "Wrote 6 bytes to new/deep/f.txt");
  EXPECT_EQ(read_file(at("new/deep/f.txt")), "\xe4\xbd\xa0\xe5\xa5\xbd");
  // A leading ./ is accepted and echoed back exactly as given. Empty content truncates the file.
  EXPECT_EQ(ok(*write_, {{"path", "./new/deep/f.txt"}, {"content", ""}}),
            "Wrote 0 bytes to ./new/deep/f.txt");
  EXPECT_EQ(read_file(at("new/deep/f.txt")), "");
  // Only the target is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("new/deep")), fs::directory_iterator()), 1);
}

TEST_F(FileToolsTest, WriteKeepsModeOfExistingFile) {
  write_file(at("run.sh"), "old");
  fs::permissions(at("run.sh"), fs::perms(0750));
  EXPECT_EQ(ok(*write_, {{"path", "run.sh"}, {"content", "#!/bin/sh\n"}}),
            "Wrote 10 bytes to run.sh");
  EXPECT_EQ(fs::status(at("run.sh")).permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(at("run.sh")), "#!/bin/sh\n");
}

// Replacing through a temporary file would split hard links, hand another user's file to
// kavro's user and fail in a folder kavro may not write to; those files are written in place.
TEST_F(FileToolsTest, WriteAndEditKeepLinksAndOwners) {
  // a.txt and b.txt share one inode. A write through one name and an edit through the other both
  // land in the same file, and the link count stays 2.
  write_file(at("a.txt"), "one");
  fs::create_hard_link(at("a.txt"), at("b.txt"));
  EXPECT_EQ(ok(*write_, {{"path", "a.txt"}, {"content", "two"}}), "Wrote 3 bytes to a.txt");
  EXPECT_EQ(ok(*edit_, {{"path", "b.txt"}, {"old_string", "two"}, {"new_string", "three"}}),
            "Updated b.txt");
  EXPECT_EQ(read_file(at("a.txt")), "three");
  EXPECT_TRUE(fs::equivalent(at("a.txt"), at("b.txt")));
  EXPECT_EQ(fs::hard_link_count(at("a.txt")), 2u);

  // Giving a file to another owner needs root, so the rest of the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root to set up";
  write_file(at("theirs.txt"), "old");
  // The file goes to user and group 65534, and the later stat checks that the write did not change
  // its ownership.
  ASSERT_EQ(::chown(at("theirs.txt").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ok(*write_, {{"path", "theirs.txt"}, {"content", "new"}}),
            "Wrote 3 bytes to theirs.txt");
  struct stat st {};
  ASSERT_EQ(::stat(at("theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_file(at("theirs.txt")), "new");
}

// The file can be written but its folder cannot, so no new file can be created beside it; the
// write must still succeed and leave only f.txt.
TEST_F(FileToolsTest, WriteToAWritableFileInAFolderThatIsNot) {
  fs::create_directory(at("locked"));
  write_file(at("locked/f.txt"), "old");
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root every folder is writable: the write runs as another user instead, who owns the
    // file but not the folder.
    ASSERT_EQ(::chown(at("locked/f.txt").c_str(), 65534, 65534), 0);
    // Gives the other user a way into the workspace, while locked stays owned by root.
    fs::permissions(ctx_.workspace, fs::perms(0755));
  } else {
    // Read and enter only: files inside can be opened, but nothing can be created in the folder.
    fs::permissions(at("locked"), fs::perms(0555));
  }
  // The write runs in a forked child so that the uid change in the root case does not affect the
  // test process. The child reports through its exit code and prints any error message to stderr.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 3 marks a failed switch of user, as distinct from a failed write, which gives 1.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto result = write_->execute({{"path", "locked/f.txt"}, {"content", "new"}}, ctx_, {});
    if (!result) std::fprintf(stderr, "%s\n", result.error().message().c_str());
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The folder's write permission is given back as soon as the child has finished, before the
  // checks run.
  if (!root) fs::permissions(at("locked"), fs::perms(0755));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(at("locked/f.txt")), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("locked")), fs::directory_iterator()), 1);
}

TEST_F(FileToolsTest, WriteErrors) {
  fs::create_directory(at("dir"));
  write_file(at("plain"), "x");
  // Argument checks come before the path check, and a non-string content counts as missing.
  EXPECT_EQ(err(*write_, {{"content", "x"}}), "invalid arguments: missing path");
  EXPECT_EQ(err(*write_, {{"path", "a.txt"}}), "invalid arguments: missing content");
  EXPECT_EQ(err(*write_, {{"path", "a.txt"}, {"content", 5}}),
            "invalid arguments: missing content");
  EXPECT_EQ(err(*write_, {{"path", "/tmp/x"}, {"content", ""}}), "path not allowed: /tmp/x");
  // Writing onto a folder gives EISDIR. A path under a regular file fails with some IO error and
  // leaves that file unchanged.
  EXPECT_EQ(err(*write_, {{"path", "dir"}, {"content", "x"}}),
            "IO error: Is a directory (os error 21)");
  EXPECT_TRUE(
      err(*write_, {{"path", "plain/child.txt"}, {"content", "x"}}).starts_with("IO error: "));
  EXPECT_EQ(read_file(at("plain")), "x");
  // A named pipe nobody reads fails at once instead of hanging the turn.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // The expected text is that of ENXIO, which POSIX gives for a non-blocking write-only open of a
  // FIFO with no reader.
  EXPECT_EQ(err(*write_, {{"path", "pipe"}, {"content", "x"}}),
            "IO error: No such device or address (os error 6)");
}

TEST_F(FileToolsTest, EditReplacesOneUniqueMatch) {
  // Only the matched bytes change; the CRLF, the empty line and the missing final newline are
  // kept.
  write_file(at("f.txt"), "alpha\r\nbeta\n\ngamma");
  EXPECT_EQ(ok(*edit_, {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "BETA!"}}),
            "Updated f.txt");
  EXPECT_EQ(read_file(at("f.txt")), "alpha\r\nBETA!\n\ngamma");

  write_file(at("empty.txt"), "");
  // An empty old_string in an empty file matches once, at position 0, so new_string becomes the
  // whole file.
  EXPECT_EQ(ok(*edit_, {{"path", "empty.txt"}, {"old_string", ""}, {"new_string", "hello"}}),
            "Updated empty.txt");
  EXPECT_EQ(read_file(at("empty.txt")), "hello");
}

TEST_F(FileToolsTest, EditRefusesMissingOrRepeatedMatchWithoutTouchingTheFile) {
  write_file(at("f.txt"), "x x\n");
  write_file(at("four.txt"),
             "\xc3\xa9"
             "abc");  // four characters, five bytes
  write_file(at("overlap.txt"), "aaaa");
  struct Case {
    std::string path, old_string, expected;
  };
  // An empty old_string matches at each character boundary: the four characters of four.txt give 5
  // positions, whereas its five bytes would give 6. Matches do not overlap: aa in aaaa counts 2
  // and not 3. aaa in aaaa matches once at the start and leaves Za.
  const Case cases[] = {
      {"f.txt", "x", "tool edit failed: old_string matched 2 times; must be unique"},
      {"f.txt", "y", "tool edit failed: old_string not found"},
      {"four.txt", "", "tool edit failed: old_string matched 5 times; must be unique"},
      {"overlap.txt", "aa", "tool edit failed: old_string matched 2 times; must be unique"},
      {"overlap.txt", "aaa", ""},
  };
  for (const auto& c : cases) {
    // The content from before the call is kept to prove that a refused edit leaves the file byte
    // for byte as it was.
    const std::string before = read_file(at(c.path));
    const json args = {{"path", c.path}, {"old_string", c.old_string}, {"new_string", "Z"}};
    if (c.expected.empty()) {
      EXPECT_EQ(ok(*edit_, args), "Updated " + c.path);
      EXPECT_EQ(read_file(at(c.path)), "Za");
    } else {
      EXPECT_EQ(err(*edit_, args), c.expected);
      EXPECT_EQ(read_file(at(c.path)), before);
    }
  }
}

TEST_F(FileToolsTest, EditErrors) {
  write_file(at("bad.txt"), "\xc0\xaf old");
  const json full = {{"path", "f.txt"}, {"old_string", "a"}, {"new_string", "b"}};
  struct Case {
    json args;
    std::string expected;
  };
  // Missing fields are reported in the order path, old_string, new_string. a/../f.txt is refused
  // although it would resolve inside the workspace. A missing file and a file that is not UTF-8
  // are IO errors.
  const Case cases[] = {
      {{{"old_string", "a"}, {"new_string", "b"}}, "invalid arguments: missing path"},
      {{{"path", "f.txt"}, {"new_string", "b"}}, "invalid arguments: missing old_string"},
      {{{"path", "f.txt"}, {"old_string", "a"}}, "invalid arguments: missing new_string"},
      {{{"path", "a/../f.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "path not allowed: a/../f.txt"},
      {full, "IO error: No such file or directory (os error 2)"},
      {{{"path", "bad.txt"}, {"old_string", "old"}, {"new_string", "b"}},
       "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(*edit_, c.args), c.expected) << c.args.dump();
  // No failing case creates f.txt, and bad.txt keeps its invalid bytes.
  EXPECT_FALSE(fs::exists(at("f.txt")));
  EXPECT_EQ(read_file(at("bad.txt")), "\xc0\xaf old");
}

// A disk that fails under a write or an edit (an I/O error, a full disk) must leave the old
// content and report the failure: for a file replaced through a temporary file, and for a
// hard-linked one, which is written in place and must get its old content back.
TEST_F(FileToolsTest, FailedDiskWriteLeavesTheOldContentAndIsReported) {
  using support::IoCall;
  // The I/O call to fail, the errno it fails with, and the message the tool must report.
  struct Fault {
    IoCall call;
    int error;
    const char* expected;
  };
  const Fault faults[] = {
      {IoCall::kOpen, EIO, "IO error: Input/output error (os error 5)"},
      {IoCall::kWrite, EIO, "IO error: Input/output error (os error 5)"},
      {IoCall::kWrite, ENOSPC, "IO error: No space left on device (os error 28)"},
      {IoCall::kSync, EIO, "IO error: Input/output error (os error 5)"},
      {IoCall::kSync, ENOSPC, "IO error: No space left on device (os error 28)"},
  };
  // plain.txt stands alone. linked.txt shares an inode with other-name.txt. new.txt does not exist
  // yet.
  write_file(at("plain.txt"), "old plain\n");
  write_file(at("linked.txt"), "old linked\n");
  fs::create_hard_link(at("linked.txt"), at("other-name.txt"));
  // Counts the workspace entries, so that a temporary file left behind after a failure shows up as
  // a larger count.
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(ctx_.workspace), fs::directory_iterator());
  };
  const auto files = entries();

  for (const Fault& f : faults) {
    for (const std::string path : {"plain.txt", "linked.txt", "new.txt"}) {
      const std::string before = read_file(at(path));
      const json writes[] = {
          {{"path", path}, {"content", "new text"}},
          {{"path", path}, {"old_string", "old"}, {"new_string", "new"}},
      };
      for (const json& args : writes) {
        const Tool& tool = args.contains("content") ? *write_ : *edit_;
        // edit needs an existing file, so the edit is not tried for new.txt.
        if (&tool == edit_.get() && path == "new.txt") continue;
        // The IoFault lives only for this one call and makes the chosen call fail with f.error.
        // fired() checks that the failure was actually hit.
        support::IoFault fault(f.call, 1, f.error);
        EXPECT_EQ(err(tool, args), f.expected) << args.dump();
        EXPECT_TRUE(fault.fired()) << args.dump();
        EXPECT_EQ(read_file(at(path)), before) << args.dump() << " " << f.expected;
        // A failed write must not create new.txt, and it must not remove the files that already
        // exist.
        EXPECT_EQ(fs::exists(at(path)), path != "new.txt") << args.dump();
        EXPECT_EQ(entries(), files) << args.dump() << ": a temporary file was left behind";
      }
    }
    // The second name of the linked file still shows the old text after every fault.
    EXPECT_EQ(read_file(at("other-name.txt")), "old linked\n");
  }
  // Without a fault the same calls go through.
  EXPECT_EQ(ok(*edit_, {{"path", "linked.txt"}, {"old_string", "old"}, {"new_string", "new"}}),
            "Updated linked.txt");
  // The edit through linked.txt shows through other-name.txt, so the link was kept.
  EXPECT_EQ(read_file(at("other-name.txt")), "new linked\n");
}

// Folders come first, then files, and each group is sorted by byte, so .hidden comes before b. A
// symlink to a folder is listed as a file. An invalid name byte is shown as U+FFFD. Entries are
// joined by newlines, with none at the end.
TEST_F(FileToolsTest, ListDirSortsFoldersFirst) {
  write_file(at("d/b"), "");
  fs::create_directory(at("d/a"));
  write_file(at("d/.hidden"), "");
  fs::create_directory(at("d/z"));
  fs::create_directory_symlink(at("d/a"), at("d/link"));
  write_file(at("d/bad\xff"), "");
  EXPECT_EQ(ok(*list_, {{"path", "d"}}),
            "[dir] a\n[dir] z\n[file] .hidden\n[file] b\n[file] bad\xef\xbf\xbd\n[file] link");
  fs::create_directory(at("d/empty"));
  // An empty folder lists as an empty string.
  EXPECT_EQ(ok(*list_, {{"path", "d/empty"}}), "");
  // No path, or a path that is not a string, lists the root.
  const std::string root_listing = "[dir] d";
  EXPECT_EQ(ok(*list_, json::object()), root_listing);
  EXPECT_EQ(ok(*list_, {{"path", 7}}), root_listing);
  // Even a null argument, which is not an object at all, lists the root.
  EXPECT_EQ(ok(*list_, json(nullptr)), root_listing);
}

TEST_F(FileToolsTest, ListDirErrors) {
  write_file(at("f"), "");
  // An absolute path is refused. A missing folder gives ENOENT, and a regular file gives ENOTDIR.
  EXPECT_EQ(err(*list_, {{"path", "/"}}), "path not allowed: /");
  EXPECT_EQ(err(*list_, {{"path", "nope"}}), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(err(*list_, {{"path", "f"}}), "IO error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kavro::tools
