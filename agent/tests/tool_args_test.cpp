/*
 * Table tests for three text helpers. find_path_in_text picks one file path out of free model
 * text. repair_tool_arguments uses it to give file tools a path they lack. log_preview and
 * text_or_none shorten text for logs. Each case pairs an input with the exact result expected.
 */
#include "kavro/agent/tool_args.hpp"

#include <gtest/gtest.h>

namespace kavro::agent {
namespace {

using nlohmann::json;

TEST(FindPathInText, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string> path;
  };
  // 508 letters plus ".txt" is 512 bytes, which is still accepted; 513 bytes yields no path.
  const std::string long512 = std::string(508, 'a') + ".txt";
  const std::string long513 = std::string(509, 'a') + ".txt";
  const Case cases[] = {
      {"Let me read `src/lib.rs` first", "src/lib.rs"},
      // The first backtick pair without a dot is rejected; the extension phase finds it.
      {"run `make all` then open Makefile.toml", "Makefile.toml"},
      // Extension order, not position, decides.
      {"edit src/main.rs and README.md", "README.md"},
      {"see ../etc/app.toml", std::nullopt},
      {"docs at https://example.com/guide.md", std::nullopt},
      {"open README.MD", std::nullopt},
      {"\xE3\x80\x80notes.md", "notes.md"},              // ideographic space
      {"x\xC2\xA0notes.md", "notes.md"},                 // no-break space
      {"\xE4\xB8\xAD\xE6\x96\x87notes.md", "notes.md"},  // CJK letters are not path chars
      {"Writing 'config.json' now", "config.json"},
      // An extension counts only at the end of a word.
      {"open main.cpp", "main.cpp"},
      {"open notes.mdx", std::nullopt},
      {"no path here", std::nullopt},
      {"unclosed `src/a.rs", "src/a.rs"},
      {long512, long512},
      {long513, std::nullopt},
  };
  for (const auto& c : cases) {
    // The failure message is cut to 60 bytes because the long cases are over 500.
    EXPECT_EQ(find_path_in_text(c.text), c.path) << c.text.substr(0, 60);
  }
}

// Only the named file tools are repaired, not shell or an mcp_ name ending in read. A string path,
// even an empty one, is kept. A numeric path or a raw-only object is replaced by the path found in
// the text. With no path in the text, the arguments stay as given.
TEST(RepairToolArguments, OnlyFileToolsWithoutStringPathAreRepaired) {
  const std::string_view text = "I will look at `src/lib.rs`.";
  EXPECT_EQ(repair_tool_arguments("shell", text, json::object()), json::object());
  EXPECT_EQ(repair_tool_arguments("mcp_x_read", text, json::object()), json::object());
  EXPECT_EQ(repair_tool_arguments("read", text, json{{"path", ""}}), (json{{"path", ""}}));
  EXPECT_EQ(repair_tool_arguments("read", text, json{{"path", 3}}), (json{{"path", "src/lib.rs"}}));
  EXPECT_EQ(repair_tool_arguments("read", text, json{{"raw", ""}}), (json{{"path", "src/lib.rs"}}));
  // Repair replaces the arguments whole: other members are dropped.
  EXPECT_EQ(repair_tool_arguments("write", "Writing notes.md", json{{"content", "x"}}),
            (json{{"path", "notes.md"}}));
  EXPECT_EQ(repair_tool_arguments("edit", "nothing", json{{"old_string", "a"}}),
            (json{{"old_string", "a"}}));
}

// The limit counts bytes. The euro sign fills bytes 2 to 4, so a limit of 4 would split it and the
// cut falls back to "ab". The total still counts all 7 bytes, and a limit of 0 leaves only the
// ellipsis.
TEST(LogPreview, CutsAtCharacterBoundaryAndCountsAllBytes) {
  EXPECT_EQ(log_preview("0123456789", 10), "0123456789");
  EXPECT_EQ(log_preview("ab\xE2\x82\xAC"
                        "cd",
                        4),
            "ab\u2026 [truncated, total 7 bytes]");
  EXPECT_EQ(log_preview("abc", 0), "\u2026 [truncated, total 3 bytes]");
  EXPECT_EQ(text_or_none(std::nullopt, 10), "<none>");
  EXPECT_EQ(text_or_none(std::string("hi"), 10), "hi");
}

}  // namespace
}  // namespace kavro::agent
