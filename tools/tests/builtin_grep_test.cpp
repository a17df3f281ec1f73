// The grep tool as the model calls it: answer text, caps and their notices, filters, errors.
#include <gtest/gtest.h>

#include <chrono>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testing::touch;
using namespace std::string_literals;

// Fixture over the shared workspace. Each call builds a fresh grep tool from the caps it is given,
// so limits never carry over between calls.
class GrepToolTest : public testing::WorkspaceTest {
 protected:
  // caps defaults to a value-initialized GrepToolConfig. The stop token is forwarded so that
  // cancellation can be tested.
  std::expected<ToolOutput, ToolError> grep(const nlohmann::json& args,
                                            config::GrepToolConfig caps = {},
                                            std::stop_token stop = {}) {
    const auto tool = make_grep_tool(caps);
    return run_tool(*tool, args, std::move(stop));
  }
  std::string grep_ok(const nlohmann::json& args, config::GrepToolConfig caps = {}) {
    return run_tool_ok(*make_grep_tool(caps), args);
  }
  // Sets only the two limits; every other field keeps its default.
  static config::GrepToolConfig caps(std::size_t max_matches, std::size_t max_files) {
    config::GrepToolConfig c;
    c.max_matches = max_matches;
    c.max_files = max_files;
    return c;
  }
};

TEST_F(GrepToolTest, DescribesItself) {
  const auto tool = make_grep_tool({});
  EXPECT_EQ(tool->name(), "grep");
  EXPECT_EQ(tool->description(),
            "Search file contents with a regular expression under the workspace.");
  EXPECT_FALSE(tool->requires_approval());
  EXPECT_EQ(tool->parameters().dump(),
            R"({"properties":{"glob":{"description":"Optional file glob filter","type":"string"},)"
            R"("pattern":{"description":"Regex pattern","type":"string"}},"required":["pattern"],)"
            R"("type":"object"})");
}

TEST_F(GrepToolTest, ReportsMatchLines) {
  touch(ws_ / "src" / "main.rs", "use x;\n\n    fn main() {   \r\n}\n");
  EXPECT_EQ(grep_ok({{"pattern", "fn main"}}), "src/main.rs:3:    fn main() {\n");
  // A search with no hits answers with a fixed sentence, not an empty string.
  EXPECT_EQ(grep_ok({{"pattern", "nothing here"}}), "No matches found.");
  // Invalid UTF-8 is shown as U+FFFD; files with NUL bytes are searched too; a UTF-16 file
  // is searched as text.
  touch(ws_ / "bytes.bin", "\x00\x01 key=\xff\xfe!\n"s);
  // Each of the two invalid bytes becomes its own U+FFFD, while \x00 and \x01 pass through as they
  // are.
  EXPECT_EQ(grep_ok({{"pattern", "key="}}), "bytes.bin:1:\x00\x01 key=\uFFFD\uFFFD!\n"s);
  // The ten bytes are a byte order mark followed by two-byte little-endian units. They are decoded
  // before matching, which is why ^wide$ anchors on the whole line.
  touch(ws_ / "wide.txt", std::string_view("\xFF\xFEw\0i\0d\0e\0", 10));
  EXPECT_EQ(grep_ok({{"pattern", "^wide$"}}), "wide.txt:1:wide\n");
}

TEST_F(GrepToolTest, MatchCapAndItsNotice) {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "hit " + std::to_string(i) + "\n";
  touch(ws_ / "many.txt", text);
  // With default caps, 300 matching lines stop at the 200th match.
  const auto out = grep_ok({{"pattern", "hit"}});
  ASSERT_TRUE(out.ends_with("many.txt:200:hit 200\n\n(truncated at max matches)\n")) << out;
  // 200 match lines each end in a newline; the blank line and the notice's own newline bring the
  // count to 202.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 202);

  // Reaching the cap exactly also writes the notice.
  touch(ws_ / "many.txt", "hit\nhit\n");
  EXPECT_EQ(grep_ok({{"pattern", "hit"}}, caps(2, 5000)),
            "many.txt:1:hit\nmany.txt:2:hit\n\n(truncated at max matches)\n");
  // With a cap of 0 the first file is searched and the notice follows it.
  EXPECT_EQ(grep_ok({{"pattern", "absent"}}, caps(0, 5000)), "\n(truncated at max matches)\n");
}

TEST_F(GrepToolTest, FileCapAndItsNotice) {
  // Six files, f0 to f5, each holding x; f0 is then rewritten to hold match.
  for (int i = 0; i < 6; ++i) touch(ws_ / ("f" + std::to_string(i) + ".txt"), "x\n");
  touch(ws_ / "f0.txt", "match\n");
  // The notice needs one more walk item after the last counted file.
  EXPECT_EQ(grep_ok({{"pattern", "nomatch"}}, caps(200, 6)), "No matches found.");
  const auto five = grep_ok({{"pattern", "nomatch"}}, caps(200, 5));
  // With a cap of 5, the sixth file is the extra walk item, so the notice appears. No match lines
  // precede it.
  EXPECT_EQ(five, "\n(stopped after scanning 5 files)\n");
  EXPECT_EQ(grep_ok({{"pattern", "anything"}}, caps(200, 0)),
            "\n(stopped after scanning 0 files)\n");
  // Even an empty workspace yields its root.
  fs::remove_all(ws_);
  fs::create_directory(ws_);
  // With a cap of 0, the root folder is already the item past the limit.
  EXPECT_EQ(grep_ok({{"pattern", "x"}}, caps(200, 0)), "\n(stopped after scanning 0 files)\n");
}

TEST_F(GrepToolTest, GlobFilter) {
  touch(ws_ / "a.rs", "needle\n");
  touch(ws_ / "deep" / "er" / "b.rs", "needle\n");
  touch(ws_ / "c.txt", "needle\n");
  // The *.rs filter also matches the nested deep/er/b.rs, and c.txt is excluded.
  const auto out = grep_ok({{"pattern", "needle"}, {"glob", "*.rs"}});
  EXPECT_NE(out.find("a.rs:1:needle\n"), std::string::npos);
  EXPECT_NE(out.find("deep/er/b.rs:1:needle\n"), std::string::npos);
  EXPECT_EQ(out.find("c.txt"), std::string::npos);
  // Files the filter passes over still count towards the file cap.
  const auto capped = grep_ok({{"pattern", "needle"}, {"glob", "none"}}, caps(200, 2));
  // The filter none matches no file, yet the walk passes more than two files, so the cap-2 notice
  // appears.
  EXPECT_EQ(capped, "\n(stopped after scanning 2 files)\n");
  // A bad filter only fails once a regular file is reached.
  const auto bad = grep({{"pattern", "needle"}, {"glob", "a**"}});
  ASSERT_FALSE(bad.has_value());
  // The glob's syntax error is reported as an invalid-argument error with the same text the glob
  // tool gives.
  EXPECT_EQ(bad.error().message(),
            "invalid arguments: Pattern syntax error near position 0: recursive wildcards must "
            "form a single path component");
  fs::remove_all(ws_);
  fs::create_directories(ws_ / "only" / "folders");
  // With only folders in the workspace, the bad filter is never applied, and the call ends
  // normally.
  EXPECT_EQ(grep_ok({{"pattern", "needle"}, {"glob", "a**"}}), "No matches found.");
}

TEST_F(GrepToolTest, Errors) {
  touch(ws_ / "a.txt", "x\n");
  const auto missing = grep({{"glob", "*"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "invalid arguments: missing pattern");
  // An unbalanced parenthesis is rejected as invalid arguments, with the regex engine's message
  // and byte offset.
  const auto bad = grep({{"pattern", "("}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ToolError::Kind::kInvalidArgs);
  EXPECT_EQ(bad.error().message(),
            "invalid arguments: invalid regex: missing closing parenthesis at offset 1");
  // A glob that is not a string counts as absent.
  EXPECT_EQ(grep_ok({{"pattern", "x"}, {"glob", 3}}), "a.txt:1:x\n");
}

// An unreadable file is skipped and the other file's match is still reported. An unreadable folder
// fails the whole call.
TEST_F(GrepToolTest, UnreadableFileIsSkippedUnreadableFolderFails) {
  touch(ws_ / "a.txt", "needle\n");
  touch(ws_ / "locked.txt", "needle\n");
  testing::lock(ws_ / "locked.txt");
  EXPECT_EXIT(
      {
        testing::drop_permission_override();
        testing::exit_with(grep({{"pattern", "needle"}}));
      },
      ::testing::ExitedWithCode(0), "ok: a.txt:1:needle\n\n$");
  std::filesystem::create_directories(ws_ / "locked");
  testing::lock(ws_ / "locked");
  EXPECT_EXIT(
      {
        testing::drop_permission_override();
        testing::exit_with(grep({{"pattern", "needle"}}));
      },
      ::testing::ExitedWithCode(0),
      "IO error: " + ws_.string() + "/locked: Permission denied \\(os error 13\\)\n$");
}

// The lines hold 30 a's and then !b, which cannot match, so ^(a|a?)+b has very many ways to split
// each run of a's. The call must still return within 20 seconds and find the single real match in
// z.
TEST_F(GrepToolTest, PathologicalPatternReturnsPromptly) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(30, 'a') + "!b\n";
  for (int i = 0; i < 5; ++i) touch(ws_ / ("f" + std::to_string(i)), text);
  touch(ws_ / "z", "ab\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(grep_ok({{"pattern", "^(a|a?)+b"}}), "z:1:ab\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(GrepToolTest, StopIsSeenEveryHundredFiles) {
  // The stop is requested before the call, so the outcome depends only on whether the walk reaches
  // the hundredth file.
  for (int i = 0; i < 99; ++i) touch(ws_ / ("f" + std::to_string(i)), "x\n");
  std::stop_source stopped;
  stopped.request_stop();
  // 99 files: no checkpoint reached, the call completes.
  auto out = grep({{"pattern", "nomatch"}}, {}, stopped.get_token());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->content, "No matches found.");
  touch(ws_ / "f99", "x\n");
  out = grep({{"pattern", "nomatch"}}, {}, stopped.get_token());
  // With f99 added there are 100 files, the checkpoint is reached and the call fails.
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace kavro::tools
