/*
 * Tests the text form of a message's tool call list: write_tool_calls_json writes it and
 * parse_tool_calls_json reads it. Written text keeps the key order id, name, arguments.
 * nlohmann::json acts as the reference reader: text it accepts must read the same way, and text
 * that is not JSON must be rejected. Reading also accepts three-element arrays and ignores unknown
 * keys, but rejects a repeated key in a record.
 */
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
  // Starting from non-empty text shows that writing replaces the string's contents instead of
  // appending.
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
  // Reading the written text gives back the same records.
  EXPECT_EQ(parse_tool_calls_json(text), calls);

  write_tool_calls_json({}, text);
  EXPECT_EQ(text, "[]");
  // Bytes that are not UTF-8 never make the column unreadable.
  write_tool_calls_json({{"c", "n", "\xff"}}, text);
  EXPECT_EQ(parse_tool_calls_json(text), (std::vector<ToolCallRecord>{{"c", "n", "\xEF\xBF\xBD"}}));
}

// Texts in and near the written form, which reading takes a shorter way for: each gives what
// any JSON parser reads from it, or fails when it is not JSON.
TEST(ToolCallsJson, TextsNearTheWrittenFormReadAsJsonReadsThem) {
  const std::string_view texts[] = {
      "[]",
      R"([{"id":"a","name":"b","arguments":"c"}])",
      R"([{"id":"a","name":"b","arguments":"c"},{"id":"","name":"","arguments":""}])",
      R"([{"id":"\u0000\u001f\u001F\u007f","name":"\"\\\/","arguments":"\b\f\n\r\t"}])",
      R"([{"id":"\u00e9\u4e2d","name":"\ud83d\ude00","arguments":"x"}])",
      "[{\"id\":\"\xc3\xa9\",\"name\":\"n\",\"arguments\":\"\x7f\"}]",
      R"([ {"id":"a","name":"b","arguments":"c"} ])",
      R"([{"id":"a","name":"b","arguments":"c"}] )",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    // nlohmann::json is the reference: what it reads from each text is what the parser must
    // return.
    const auto json = nlohmann::json::parse(text);
    std::vector<ToolCallRecord> expected;
    for (const auto& e : json) {
      expected.push_back({e.at("id").get<std::string>(), e.at("name").get<std::string>(),
                          e.at("arguments").get<std::string>()});
    }
    EXPECT_EQ(parse_tool_calls_json(text), expected);
  }
  // Each of these must fail: raw control characters, invalid UTF-8, bad escapes, a trailing comma,
  // trailing text, and cut-off input.
  const std::string_view not_json[] = {
      "[{\"id\":\"a\tb\",\"name\":\"b\",\"arguments\":\"c\"}]",  // a raw control character
      "[{\"id\":\"\xff\",\"name\":\"b\",\"arguments\":\"c\"}]",  // not UTF-8
      R"([{"id":"\x","name":"b","arguments":"c"}])",
      R"([{"id":"\u00","name":"b","arguments":"c"}])",
      R"([{"id":"a","name":"b","arguments":"c"},])",
      R"([{"id":"a","name":"b","arguments":"c"}]x)",
      R"([{"id":"a","name":"b","arguments":"c)",
  };
  for (const auto text : not_json) {
    EXPECT_FALSE(parse_tool_calls_json(text).has_value()) << text;
  }
}

TEST(ToolCallsJson, ReadingAcceptsArraysAndIgnoresOtherKeysButNotRepeats) {
  // The repeated "id" inside "extra" is allowed because unknown keys are skipped whole. Only a
  // record's own keys may not repeat, and they may come in any order.
  EXPECT_EQ(parse_tool_calls_json(
                R"([["a","b","c"],{"arguments":"z","extra":{"id":1,"id":2},"name":"y","id":"x"}])"),
            (std::vector<ToolCallRecord>{{"a", "b", "c"}, {"x", "y", "z"}}));
  EXPECT_EQ(parse_tool_calls_json("[]"), std::vector<ToolCallRecord>{});

  // Rejected: empty or truncated text, a non-array top level, a missing or null arguments field, a
  // repeated key, and arrays of the wrong length, with a non-string element, or a string entry in
  // place of a record.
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
  // The error names the repeated field in backticks, as the store's load errors show.
  EXPECT_EQ(parse_tool_calls_json(R"([{"id":"a","name":"b","arguments":"c","name":"d"}])").error(),
            "duplicate field `name`");
}

}  // namespace
}  // namespace kavro::session
