// The glob tool as the model calls it.
#include <gtest/gtest.h>

#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testing::touch;

// Fixture built on testing::WorkspaceTest, whose ws_ folder each test fills with files. One glob
// tool is made per test and shared by the helpers below.
class GlobToolTest : public testing::WorkspaceTest {
 protected:
  // Returns the full expected result so that error cases can check both the kind and the message.
  std::expected<ToolOutput, ToolError> glob(const nlohmann::json& args) {
    return run_tool(*tool_, args);
  }
  // Shortcut for a call with only a pattern that must succeed; it yields the answer text.
  std::string glob_ok(std::string_view pattern) {
    return run_tool_ok(*tool_, {{"pattern", pattern}});
  }

  std::unique_ptr<Tool> tool_ = make_glob_tool();
};

TEST_F(GlobToolTest, DescribesItself) {
  EXPECT_EQ(tool_->name(), "glob");
  EXPECT_EQ(tool_->description(), "Find files matching a glob pattern under the workspace.");
  EXPECT_FALSE(tool_->requires_approval());
  EXPECT_EQ(
      tool_->parameters().dump(),
      R"({"properties":{"pattern":{"description":"Glob pattern, e.g. **/*.rs","type":"string"}},)"
      R"("required":["pattern"],"type":"object"})");
}

TEST_F(GlobToolTest, ListsMatchingFilesSortedByByte) {
  // The names mix upper and lower case, nested folders, dot-named files and folders, and a.b
  // beside the folder a. This covers sort order, separators and hidden entries together.
  for (const char* f : {"main.rs", "src/main.rs", "src/a/b.rs", "Zeta.rs", "alpha.rs", "a.b", "a/b",
                        "notes.txt", ".github/workflows/ci.yml", ".env"}) {
    touch(ws_ / f);
  }
  EXPECT_EQ(glob_ok("*.rs"), "Zeta.rs\nalpha.rs\nmain.rs\nsrc/a/b.rs\nsrc/main.rs");
  EXPECT_EQ(glob_ok("src/*.rs"), "src/a/b.rs\nsrc/main.rs");
  // Sorting is by byte value, so the uppercase Zeta.rs comes before alpha.rs. A single * also
  // crosses slashes here: *.rs reaches src/a/b.rs and src/main.rs.
  EXPECT_EQ(glob_ok("a?b"), "a.b\na/b");
  // Entries whose names start with a dot are matched like any other: .github is walked into and
  // .env is found.
  EXPECT_EQ(glob_ok("**/*.yml"), ".github/workflows/ci.yml");
  // [!.] only rules out a leading dot; notes.txt passes and the hidden files do not.
  EXPECT_EQ(glob_ok("[!.]*.txt"), "notes.txt");
  EXPECT_EQ(glob_ok("*env"), ".env");
  // Relative path texts never start with "./" or "/"; no match is an empty answer.
  EXPECT_EQ(glob_ok("./main.rs"), "");
  EXPECT_EQ(glob_ok("/main.rs"), "");
  EXPECT_EQ(glob_ok("*.nothing"), "");
}

TEST_F(GlobToolTest, SkipsFoldersLinksAndIgnoredFiles) {
  // A .git folder and a .gitignore are set up together. The expectations show that entries under
  // target/ and files matching *.log are left out.
  fs::create_directory(ws_ / ".git");
  touch(ws_ / ".gitignore", "target/\n*.log\n");
  touch(ws_ / "target" / "x.rs");
  touch(ws_ / "debug.log");
  touch(ws_ / "lib.rs");
  // A folder whose name matches *.rs must not be listed.
  fs::create_directory(ws_ / "dir.rs");
  // link.rs points at a matching regular file and is still left out, so only lib.rs is reported.
  fs::create_symlink(ws_ / "lib.rs", ws_ / "link.rs");
  EXPECT_EQ(glob_ok("*.rs"), "lib.rs");
  // debug.log matches the pattern but is ignored, which gives an empty answer rather than an
  // error.
  EXPECT_EQ(glob_ok("*.log"), "");
}

TEST_F(GlobToolTest, Errors) {
  touch(ws_ / "a.rs");
  struct Case {
    nlohmann::json args;
    std::string message;
  };
  // Reported positions are zero-based indexes into the pattern. For *** it is 2, the third star.
  // For src/a** it is 4, where the component a** begins. For [a it is 0, the opening bracket. An
  // object without a pattern, a number pattern and a bare array all give the same missing-pattern
  // text.
  const Case cases[] = {
      {nlohmann::json::object(), "invalid arguments: missing pattern"},
      {{{"pattern", 5}}, "invalid arguments: missing pattern"},
      {nlohmann::json::array({"*.rs"}), "invalid arguments: missing pattern"},
      {{{"pattern", "***"}},
       "invalid arguments: Pattern syntax error near position 2: wildcards are either regular "
       "`*` or recursive `**`"},
      {{{"pattern", "src/a**"}},
       "invalid arguments: Pattern syntax error near position 4: recursive wildcards must form "
       "a single path component"},
      {{{"pattern", "[a"}},
       "invalid arguments: Pattern syntax error near position 0: invalid range pattern"},
  };
  for (const auto& c : cases) {
    const auto out = glob(c.args);
    // Streaming c.args names the failing case in the test output.
    ASSERT_FALSE(out.has_value()) << c.args;
    EXPECT_EQ(out.error().kind(), ToolError::Kind::kInvalidArgs);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// An unreadable folder fails the whole call with an IO error that names its absolute path. The
// call runs in a child process under EXPECT_EXIT: drop_permission_override is called first, then
// exit_with writes the outcome to stderr and exits 0, and the regex checks that text.
TEST_F(GlobToolTest, UnreadableFolderFailsTheCall) {
  touch(ws_ / "a.rs");
  std::filesystem::create_directories(ws_ / "locked");
  testing::lock(ws_ / "locked");
  EXPECT_EXIT(
      {
        testing::drop_permission_override();
        testing::exit_with(glob({{"pattern", "*.rs"}}));
      },
      ::testing::ExitedWithCode(0),
      "IO error: .*/ws/locked: Permission denied \\(os error 13\\)\n$");
}

}  // namespace
}  // namespace kavro::tools
