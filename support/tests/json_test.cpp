/*
 * Tests parse_json. Arrays or objects nested up to kMaxJsonDepth are accepted, and deeper input is
 * refused with a fixed message. Syntax errors come back as the library's exception text, and a
 * caller's parser callback still sees the parse events.
 */
#include "kavro/support/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kavro::support {
namespace {

// Builds `levels` opening brackets followed by as many closing ones, so nested(2) gives "[[]]".
std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(ParseJsonTest, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Nests kMaxJsonDepth objects, each holding the next under key "a", with 1 innermost, so the
  // depth sits exactly at the limit.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < kMaxJsonDepth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(kMaxJsonDepth, '}');
  }();
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {objects, true},
      {"{\"s\":\"" + std::string(1000, '[') + "\"}", true},  // brackets inside a string
      {nested(kMaxJsonDepth + 1), false},
      {"[" + objects + "]", false},
      {nested(100'000), false},
      {"{\"path\":" + nested(100'000) + "}", false},
      {std::string(100'000, '['), false},  // unterminated as well
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.substr(0, 40);
    // Every refused case, even the unterminated one, must fail on depth rather than on syntax, so
    // depth is caught before the end of input is reached.
    if (!c.accepted && !parsed) {
      EXPECT_EQ(parsed.error(), "JSON nested deeper than 128 levels");
    }
  }
  // A value at the limit can be written back out and copied.
  const auto deepest = parse_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  const nlohmann::json copy = *deepest;
  EXPECT_EQ(json_dump(copy), nested(kMaxJsonDepth));
}

TEST(ParseJsonTest, SyntaxErrorsAndTheWatcher) {
  const auto bad = parse_json("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), testing::StartsWith("[json.exception.parse_error.101]"));
  EXPECT_FALSE(parse_json("1 2"));
  EXPECT_EQ(parse_json("  {\"b\":[1,2]} \n"), nlohmann::json::parse(R"({"b":[1,2]})"));

  int keys = 0;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json&) {
    keys += event == nlohmann::json::parse_event_t::key;
    return true;
  };
  EXPECT_TRUE(parse_json(R"({"a":{"b":1},"c":2})", watch));
  // There are three keys: "a", "b" inside a's object, and "c".
  EXPECT_EQ(keys, 3);
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1), watch));
}

}  // namespace
}  // namespace kavro::support
