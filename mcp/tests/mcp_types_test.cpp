// Reading what servers answer, the result text, and the exposed tool names.
#include "kavro/mcp/mcp_types.hpp"

#include <gtest/gtest.h>

#include "kavro/mcp/mcp_error.hpp"
#include "kavro/mcp/mcp_tool.hpp"

namespace kavro::mcp {
namespace {

using nlohmann::json;

// Objects are read by key, and keys other than name, description and inputSchema (here "x") are
// ignored. Arrays are read by position.
TEST(McpToolInfo, ReadsObjectsAndArrays) {
  auto full = McpToolInfo::from_value(json::parse(
      R"({"name":"read_file","description":"Reads","inputSchema":{"type":"object"},"x":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "read_file");
  EXPECT_EQ(full->description, "Reads");
  EXPECT_EQ(full->input_schema, json::parse(R"({"type":"object"})"));

  // A missing inputSchema is not an error; input_schema is left as JSON null.
  auto no_schema = McpToolInfo::from_value(json::parse(R"({"name":"a","description":"b"})"));
  ASSERT_TRUE(no_schema);
  EXPECT_TRUE(no_schema->input_schema.is_null());

  // The array form is [name, description, schema]. The schema may be left off, so both a
  // three-element and a two-element array parse.
  auto array = McpToolInfo::from_value(json::parse(R"(["a","b",{"type":"object"}])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->description, "b");
  EXPECT_TRUE(McpToolInfo::from_value(json::parse(R"(["a","b"])")));
}

// Each input is paired with its exact error text. Missing or mistyped fields are named in
// backticks with the type that was found. A wrong array length reports the length and the accepted
// 2 or 3. Any other JSON kind reports its type against the struct name.
TEST(McpToolInfo, RejectsMalformedEntries) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "missing field `description`"},
      {R"({"description":"a"})", "missing field `name`"},
      {R"({"name":"a","description":null})",
       "invalid type for `description`: null, expected a string"},
      {R"({"name":5,"description":"d"})",
       "invalid type for `name`: integer `5`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct McpToolInfo with 2 or 3 elements"},
      {R"(["a","b",null,4])", "invalid length 4, expected struct McpToolInfo with 2 or 3 elements"},
      {R"("tool")", R"(invalid type: string "tool", expected struct McpToolInfo)"},
      {"null", "invalid type: null, expected struct McpToolInfo"},
  };
  // The streamed input labels the failing case. ASSERT_FALSE stops the test before error() is read
  // on a value that parsed.
  for (const auto& c : cases) {
    auto r = McpToolInfo::from_value(json::parse(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
  }
}

TEST(McpToolCallResult, ReadsContentAndErrorFlag) {
  struct Case {
    const char* value;
    const char* text;  // nullptr: reading fails
    bool is_error;
  };
  // Text parts are joined with "\n" and image parts are skipped. An entry without "type" still
  // counts as text. Missing content gives "". isError defaults to false. The array form is
  // [content, isError], with each part written as [type, text]. Wrong JSON types, and an array of
  // three, fail.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
       "a\nb", false},
      {R"({"content":[{"text":"untyped"}]})", "untyped", false},
      {R"({"content":[{"type":"image"}]})", "", false},
      {R"({})", "", false},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", true},
      {R"({"content":[{"type":"text","text":"ok"}],"isError":false})", "ok", false},
      {R"([[["text","x"]],true])", "x", true},
      {R"([])", "", false},
      {R"({"isError":"yes"})", nullptr, false},
      {R"({"content":"text"})", nullptr, false},
      {R"({"content":[{"type":"text","text":7}]})", nullptr, false},
      {R"([[],false,1])", nullptr, false},
      {"null", nullptr, false},
      {"3", nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = McpToolCallResult::from_value(json::parse(c.value));
    // A nullptr text marks an input that must fail, so is_error is not checked for it.
    if (c.text == nullptr) {
      EXPECT_FALSE(r) << c.value;
      continue;
    }
    // ASSERT stops the test before *r is dereferenced when parsing unexpectedly failed.
    ASSERT_TRUE(r) << c.value << ": " << r.error();
    EXPECT_EQ(tool_result_text(*r), c.text) << c.value;
    EXPECT_EQ(r->is_error, c.is_error) << c.value;
  }
  // json() is JSON null. The loop only checks that null fails, so the exact message is checked
  // here.
  EXPECT_EQ(McpToolCallResult::from_value(json()).error(),
            "invalid type: null, expected struct McpToolCallResult");
}

// Each factory puts a fixed phrase before its detail and quotes the server name in backticks.
// timeout takes whole seconds and prints them with an "s".
TEST(McpError, Texts) {
  EXPECT_EQ(McpError::spawn("s", "No such file or directory (os error 2)").message(),
            "failed to spawn MCP server `s`: No such file or directory (os error 2)");
  EXPECT_EQ(McpError::exited("s").message(), "MCP server `s` exited unexpectedly");
  EXPECT_EQ(McpError::io("Broken pipe (os error 32)").message(),
            "MCP I/O error: Broken pipe (os error 32)");
  EXPECT_EQ(McpError::invalid_message("syntax error").message(),
            "invalid JSON-RPC message: syntax error");
  EXPECT_EQ(McpError::protocol("s", "unknown error").message(),
            "MCP protocol error on `s`: unknown error");
  EXPECT_EQ(McpError::timeout(30).message(), "MCP request timed out after 30s");
}

// The server part turns every byte-run that is not a letter or digit into "_", including "-" and
// ".". The tool part also keeps "-" and "_". A multi-byte UTF-8 character gives a single "_". So a
// four-byte character and an empty tool give "mcp_" + "_" + "_" + "" = "mcp___".
TEST(McpToolName, ServerPartKeepsLettersAndDigitsToolPartAlsoKeepsDashAndUnderscore) {
  struct Case {
    const char* server;
    const char* tool;
    const char* name;
  };
  const Case cases[] = {
      {"files", "read_file", "mcp_files_read_file"},
      {"my-server", "x", "mcp_my_server_x"},
      {"my.server", "x", "mcp_my_server_x"},
      {"Caps9", "Go", "mcp_Caps9_Go"},
      {"\xc3\xa9t\xc3\xa9", "a b", "mcp__t__a_b"},  // one "_" per character, not per byte
      {"s", "get-item.v2", "mcp_s_get-item_v2"},
      {"\xf0\x9f\x98\x80", "", "mcp___"},
      {"s", "get-sum", "mcp_s_get-sum"},
      {"s", "get_sum", "mcp_s_get_sum"},
      {"a-b", "c-d", "mcp_a_b_c-d"},
      {"s", "\xc3\xa9-x", "mcp_s__-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.name);
  // Path separators are replaced like any other non-alphanumeric character.
  EXPECT_EQ(sanitize_server_name("a/b\\c"), "a_b_c");
}

}  // namespace
}  // namespace kavro::mcp
