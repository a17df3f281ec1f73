#include "tool_calls_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::session {
namespace {

TEST(ToolCallsJson, WrittenInFixedKeyOrderAndReadableByAnyJsonParser) {
  const std::vector<ToolCallRecord> calls = {
      {"c1", "shell", "{\"command\":\"echo \\\"hi\\\"\"}"},
      {"c2", "write", "ctl \x01\x1f\b\f\n\r\t\x7f end"},
      {"c3", "\u4e2d\u6587", ""},
  };
  std::string text = "left over";
  write_tool_calls_json(calls, text);
  EXPECT_TRUE(text.starts_with(
      R"([{"id":"c1","name":"shell","arguments":"{\"command\":\"echo \\\"hi\\\"\"}"},)"))
      << text;
  EXPECT_NE(text.find(R"("ctl \u0001\u001f\b\f\n\r\t)"
                      "\x7f"
                      R"( end")"),
            std::string::npos);

  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(parsed[i]["id"], calls[i].id);
    EXPECT_EQ(parsed[i]["name"], calls[i].name);
    EXPECT_EQ(parsed[i]["arguments"], calls[i].arguments);
  }
  EXPECT_EQ(parse_tool_calls_json(text), calls);

  write_tool_calls_json({}, text);
  EXPECT_EQ(text, "[]");
  // Bytes that are not UTF-8 never make the column unreadable.
  write_tool_calls_json({{"c", "n", "\xff"}}, text);
  EXPECT_EQ(parse_tool_calls_json(text), (std::vector<ToolCallRecord>{{"c", "n", "\xEF\xBF\xBD"}}));
}

TEST(ToolCallsJson, ReadingAcceptsArraysAndIgnoresOtherKeysButNotRepeats) {
  EXPECT_EQ(parse_tool_calls_json(
                R"([["a","b","c"],{"arguments":"z","extra":{"id":1,"id":2},"name":"y","id":"x"}])"),
            (std::vector<ToolCallRecord>{{"a", "b", "c"}, {"x", "y", "z"}}));
  EXPECT_EQ(parse_tool_calls_json("[]"), std::vector<ToolCallRecord>{});

  const std::string_view bad[] = {
      "",
      "[",
      "null",
      R"({"id":"a","name":"b","arguments":"c"})",
      R"([{"id":"a","name":"b"}])",
      R"([{"id":"a","name":"b","arguments":null}])",
      R"([{"id":"a","name":"b","arguments":"c","name":"d"}])",
      R"([["a","b"]])",
      R"([["a","b","c","d"]])",
      R"([["a",1,"c"]])",
      R"(["a"])",
  };
  for (const auto text : bad) {
    const auto r = parse_tool_calls_json(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
  EXPECT_EQ(parse_tool_calls_json(R"([{"id":"a","name":"b","arguments":"c","name":"d"}])").error(),
            "duplicate field `name`");
}

}  // namespace
}  // namespace kavro::session
