// KAVRO_ variable names into key paths and values by the value grammar.
#include "env_layer.hpp"

#include <gtest/gtest.h>

namespace kavro::config {
namespace {

// A compact text of a value for comparisons: s"x", i5, u5, f1.5, b1, [..], {k=..}.
std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return "s\"" + v.as_string() + "\"";
    case Value::Kind::kBool:
      return v.as_bool() ? "b1" : "b0";
    case Value::Kind::kNumber:
      return std::visit(
          [](auto n) -> std::string {
            using T = decltype(n);
            // std::to_string prints doubles with six decimals, so 3.5 shows as f3.500000.
            if constexpr (std::is_same_v<T, double>) return "f" + std::to_string(n);
            if constexpr (std::is_same_v<T, std::int64_t>) return "i" + std::to_string(n);
            if constexpr (std::is_same_v<T, std::uint64_t>) return "u" + std::to_string(n);
            return "?";
          },
          v.as_number());
    case Value::Kind::kArray: {
      std::string out = "[";
      for (const Value& item : v.items()) out += show(item) + ",";
      return out + "]";
    }
    case Value::Kind::kTable: {
      std::string out = "{";
      for (const TableEntry& e : v.entries()) out += e.key + "=" + show(e.value) + ",";
      return out + "}";
    }
    default:
      return "?";
  }
}

// The cases below show the value grammar. Lower-case true and false, after trimming, become
// booleans. Signed integers that fit int64 become i, larger ones up to the uint64 maximum become
// u, and anything beyond becomes text. Plain decimals become f, but exponents and inf stay text. A
// well-formed quoted string is unescaped. Arrays and inline tables nest, and a trailing comma is
// allowed. An empty element, trailing text or a missing bracket turns the whole input back into a
// string.
TEST(EnvValueGrammar, Table) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"true", "b1"},
      {" false ", "b0"},
      {"True", "s\"True\""},
      {"4", "i4"},
      {"-12", "i-12"},
      {"+7", "i7"},
      {"18446744073709551615", "u18446744073709551615"},
      {"99999999999999999999", "s\"99999999999999999999\""},
      {"3.5", "f3.500000"},
      {"-0.01", "f-0.010000"},
      {"1e5", "s\"1e5\""},
      {"gpt-4.1", "s\"gpt-4.1\""},
      {"1.2.3", "s\"1.2.3\""},
      {"inf", "s\"inf\""},
      {"\"4\"", "s\"4\""},
      {"  \"a b\"  ", "s\"a b\""},
      {"\"say \\\"hi\\\"\"", "s\"say \"hi\"\""},
      {"\"unterminated", "s\"\"unterminated\""},
      {"\"a\" b", "s\"\"a\" b\""},
      {"plain text, with comma", "s\"plain text, with comma\""},
      {"", "s\"\""},
      {"[\"git\", \"ls\"]", "[s\"git\",s\"ls\",]"},
      {"[ 1 , true, x y , 2.5 ]", "[i1,b1,s\"x y\",f2.500000,]"},
      {"[]", "[]"},
      {"[a,]", "[s\"a\",]"},
      {"[[1], [\"a,b\"]]", "[[i1,],[s\"a,b\",],]"},
      {"[1, 2] x", "s\"[1, 2] x\""},
      {"[1,,2]", "s\"[1,,2]\""},
      {"[1", "s\"[1\""},
      {"{a = 1, b = [x], \"c d\" = \"e\"}", "{a=i1,b=[s\"x\",],c d=s\"e\",}"},
      {"{timeout_secs = 5}", "{timeout_secs=i5,}"},
      {"{a}", "s\"{a}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_env_value(c.text, Source::environment())), c.want) << c.text;
  }
}

// 100000 levels of brackets must come back as a string rather than exhausting the stack. Only the
// kind is checked.
TEST(EnvValueGrammar, DeepNestingIsTextNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_env_value(deep, Source::environment()).kind(), Value::Kind::kString);
}

// The KAVRO_ prefix matches in any case after surrounding spaces are trimmed. The rest is split on
// "__" and lower-cased, so "A___B" gives a and _b. Any empty segment gives an empty path, and so
// does a name without the exact prefix; the empty path means the variable is not a configuration
// key.
TEST(EnvKeyPath, Table) {
  using P = std::vector<std::string>;
  const struct {
    const char* name;
    P want;
  } cases[] = {
      {"KAVRO_TOOLS__SHELL__TIMEOUT_SECS", {"tools", "shell", "timeout_secs"}},
      {"kavro_defaults__model", {"defaults", "model"}},
      {"KaVrO_DEFAULTS__MODEL", {"defaults", "model"}},
      {" KAVRO_AGENT__MAX_TURNS ", {"agent", "max_turns"}},
      {"KAVRO_PROVIDERS__OPENAI__BASE_URL", {"providers", "openai", "base_url"}},
      {"KAVRO_A___B", {"a", "_b"}},
      {"KAVRO_", {}},
      {"KAVRO___X", {}},
      {"KAVRO_AGENT__", {}},
      {"KAVRO_A____B", {}},
      {"KAVRO", {}},
      {"XKAVRO_A", {}},
      {"OPENAI_API_KEY", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(env_key_path(c.name), c.want) << c.name;
}

// Pairs are applied in order. The second KAVRO_AGENT__MAX_TURNS wins with 2, and the inline table
// given for KAVRO_AGENT merges with the agent keys set by the other variables. PATH and the empty
// name are skipped. Invalid bytes in the name and the value both become U+FFFD.
TEST(EnvLayer, LaterVariablesWinAndTablesMerge) {
  const Value layer = environment_layer({
      {"KAVRO_AGENT__MAX_TURNS", "1"},
      {"PATH", "/bin"},
      {"", "x"},
      {"KAVRO_AGENT__MAX_TURNS", "2"},
      {"KAVRO_AGENT", "{context_window_tokens = 3}"},
      {"kavro_agent__compaction_keep_messages", "4"},
      {"KAVRO_BAD\xff", "\xfe"},
  });
  EXPECT_EQ(
      show(layer),
      "{agent={compaction_keep_messages=i4,context_window_tokens=i3,max_turns=i2,},bad\xEF\xBF\xBD="
      "s\"\xEF\xBF\xBD\",}");
  // The merged agent table carries the environment source.
  EXPECT_EQ(layer.find("agent")->source()->kind, Source::Kind::kEnvironment);
}

}  // namespace
}  // namespace kavro::config
