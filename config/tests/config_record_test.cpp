// Built-in record, enum texts, API-key resolution and the configuration errors' messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavro/config/config.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::config {
namespace {

using testsupport::TempEnvTest;

// The default record holds exactly three providers, and anthropic leaves every optional field
// unset.
TEST(ConfigDefaults, BuiltInRecord) {
  const Config c = Config::make_default();
  ASSERT_EQ(c.providers.size(), 3u);
  const ProviderConfig& openai = c.providers.at("openai");
  EXPECT_EQ(openai.api_key_env, "OPENAI_API_KEY");
  EXPECT_EQ(openai.api_style, "openai");
  EXPECT_EQ(openai.tool_format, "tools");
  EXPECT_TRUE(openai.base_url && openai.base_url->ends_with("/v1"));
  const ProviderConfig& anthropic = c.providers.at("anthropic");
  EXPECT_FALSE(anthropic.api_key);
  EXPECT_FALSE(anthropic.base_url);
  EXPECT_FALSE(anthropic.tool_format);
  EXPECT_EQ(anthropic.api_style, "anthropic");
  EXPECT_EQ(c.providers.at("custom").base_url, "http://localhost:8080/v1");
  EXPECT_EQ(c.providers.at("custom").api_key_env, "CUSTOM_API_KEY");
  EXPECT_EQ(c.defaults.temperature, 0.2f);
  EXPECT_EQ(c.agent.compaction_threshold, 0.85f);
  EXPECT_EQ(c.tools.grep.max_files, 5000u);
  EXPECT_FALSE(c.tools.web_search.enabled);
  EXPECT_TRUE(c.tools.write.enabled);
  EXPECT_EQ(c.session.dir, "~/.local/share/kavro/sessions");
  // The section defaults alone carry no provider.
  EXPECT_TRUE(Config{}.providers.empty());
}

// Every enumerator must survive to_string followed by parse. Parsing is exact: different case or
// surrounding spaces are refused.
TEST(ConfigDefaults, EnumTextsRoundTripAndAreCaseSensitive) {
  for (auto v : {UiTheme::kAuto, UiTheme::kDark, UiTheme::kLight}) {
    EXPECT_EQ(parse_ui_theme(to_string(v)), v);
  }
  for (auto v : {ShellSandboxMode::kOff, ShellSandboxMode::kRestricted}) {
    EXPECT_EQ(parse_shell_sandbox_mode(to_string(v)), v);
  }
  for (auto v : {SessionStorage::kSqlite, SessionStorage::kJson}) {
    EXPECT_EQ(parse_session_storage(to_string(v)), v);
  }
  EXPECT_FALSE(parse_ui_theme("Dark"));
  EXPECT_FALSE(parse_shell_sandbox_mode(" off"));
  EXPECT_FALSE(parse_session_storage("SQLITE"));
}

// TempEnvTest supplies set_env and unset_env for these cases.
class ResolveApiKeyTest : public TempEnvTest {};

// For each built-in provider, a failed lookup names that provider's own variable, both in env()
// and in the message text.
TEST_F(ResolveApiKeyTest, BuiltInEntriesNameTheirVariables) {
  const Config c = Config::make_default();
  for (const auto& [name, env] :
       std::map<std::string, std::string>{{"openai", "OPENAI_API_KEY"},
                                          {"anthropic", "ANTHROPIC_API_KEY"},
                                          {"custom", "CUSTOM_API_KEY"}}) {
    auto key = c.providers.at(name).resolve_api_key();
    ASSERT_FALSE(key) << name;
    EXPECT_EQ(key.error().kind(), ConfigError::Kind::kMissingApiKey);
    EXPECT_EQ(key.error().env(), env);
    EXPECT_EQ(key.error().message(),
              "missing API key: set " + env + " or configure providers.*.api_key");
  }
}

// Order of precedence shown below: a trimmed non-blank api_key wins. A key of only whitespace,
// including the ideographic space U+3000, counts as absent, and then the variable's value is used
// untrimmed. An empty variable value is still a key. An absent or empty api_key_env falls back to
// OPENAI_API_KEY. A blank name is used unchanged, and a value that is not UTF-8 counts as missing.
TEST_F(ResolveApiKeyTest, Cases) {
  struct Case {
    const char* name;
    ProviderConfig entry;
    std::optional<std::string> env_name;  // variable to set
    std::string env_value;
    std::optional<std::string> want_key;  // nullopt: MissingApiKey
    std::string want_env;
  };
  const Case cases[] = {
      {"trimmed key wins",
       {.api_key = "  sk-1 \t", .api_key_env = "MY_KEY"},
       "MY_KEY",
       "env",
       "sk-1",
       ""},
      {"blank key falls through",
       {.api_key = " \u3000 ", .api_key_env = "MY_KEY"},
       "MY_KEY",
       " env ",
       " env ",
       ""},
      {"empty value is a key", {.api_key_env = "MY_KEY"}, "MY_KEY", "", "", ""},
      {"no env name reads OPENAI_API_KEY",
       {.base_url = "http://x"},
       "OPENAI_API_KEY",
       "o",
       "o",
       ""},
      {"empty env name reads OPENAI_API_KEY",
       {.api_key_env = ""},
       std::nullopt,
       "",
       std::nullopt,
       "OPENAI_API_KEY"},
      {"unset variable",
       {.api_key_env = "NOT_SET_ANYWHERE"},
       std::nullopt,
       "",
       std::nullopt,
       "NOT_SET_ANYWHERE"},
      {"blank name used unchanged", {.api_key_env = "  "}, std::nullopt, "", std::nullopt, "  "},
      {"invalid UTF-8 value",
       {.api_key_env = "MY_KEY"},
       "MY_KEY",
       "\xff\xfe",
       std::nullopt,
       "MY_KEY"},
  };
  for (const Case& c : cases) {
    // Both variables are cleared before every case, so a value set by one case cannot satisfy the
    // next.
    unset_env("MY_KEY");
    unset_env("OPENAI_API_KEY");
    if (c.env_name) set_env(*c.env_name, c.env_value);
    auto key = c.entry.resolve_api_key();
    if (c.want_key) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(*key, *c.want_key) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().kind(), ConfigError::Kind::kMissingApiKey) << c.name;
      EXPECT_EQ(key.error().env(), c.want_env) << c.name;
    }
  }
  unset_env("MY_KEY");
}

// Shows how values appear in messages. Floats print in shortest form: 2.0f gives "2" and 1e20f
// gives all its digits. NaN and infinity print as NaN and -inf. A hook's exit is shown as Some(n)
// or None, and system errors end in "(os error N)".
TEST(ConfigErrorText, Messages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    ConfigError error;
    std::string message;
  } cases[] = {
      {ConfigError::invalid_language("en-us"), "invalid language en-us: expected zh-CN or en-US"},
      {ConfigError::invalid_compaction_threshold(2.0f),
       "invalid agent.compaction_threshold 2: expected a value between 0.0 and 1.0"},
      {ConfigError::invalid_compaction_threshold(-0.1f),
       "invalid agent.compaction_threshold -0.1: expected a value between 0.0 and 1.0"},
      {ConfigError::invalid_compaction_threshold(nan),
       "invalid agent.compaction_threshold NaN: expected a value between 0.0 and 1.0"},
      {ConfigError::invalid_compaction_threshold(-inf),
       "invalid agent.compaction_threshold -inf: expected a value between 0.0 and 1.0"},
      {ConfigError::invalid_compaction_threshold(1e20f),
       "invalid agent.compaction_threshold 100000000000000000000: expected a value between 0.0 "
       "and 1.0"},
      {ConfigError::hook_failed("exit 3", 3), "plugin hook failed: `exit 3` (exit Some(3))"},
      {ConfigError::hook_failed("kill -9 $$", std::nullopt),
       "plugin hook failed: `kill -9 $$` (exit None)"},
      {ConfigError::read("/x/y", std::error_code(EACCES, std::generic_category())),
       "failed to read /x/y: Permission denied (os error 13)"},
      {ConfigError::write("/x/c.toml", "No space left on device (os error 28)"),
       "failed to write configuration to /x/c.toml: No space left on device (os error 28)"},
      {ConfigError::create_dir("/x", std::error_code(ENOTDIR, std::generic_category())),
       "failed to create configuration directory /x: Not a directory (os error 20)"},
      {ConfigError::mcp_parse("line 1\nline 2"),
       "failed to parse MCP configuration: line 1\nline 2"},
      {ConfigError::serialize("too big"), "failed to serialize configuration: too big"},
      {ConfigError::load(ReadError::message("boom")), "failed to load configuration: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// causes() returns a single entry only for the errors that wrap a system or writer text: read,
// create_dir and serialize. The other kinds return none.
TEST(ConfigErrorText, CausesOnlyForWrappedSystemErrors) {
  const auto read = ConfigError::read("/p", "Is a directory (os error 21)");
  EXPECT_EQ(read.causes(), std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(ConfigError::create_dir("/p", "e").causes(), std::vector<std::string>{"e"});
  EXPECT_EQ(ConfigError::serialize("w").causes(), std::vector<std::string>{"w"});
  EXPECT_TRUE(ConfigError::load(ReadError::message("m")).causes().empty());
  EXPECT_TRUE(ConfigError::invalid_language("x").causes().empty());
  EXPECT_TRUE(ConfigError::hook_failed("x", 1).causes().empty());
}

// The path holds the byte 0xFF. The message shows it as U+FFFD, while path() still returns the
// original bytes unchanged.
TEST(ConfigErrorText, NonUtf8PathShownWithReplacementButKept) {
  const std::filesystem::path path(
      "/tmp/a\xff"
      "b");
  const auto e = ConfigError::read(path, "x");
  EXPECT_EQ(e.message(),
            "failed to read /tmp/a\xEF\xBF\xBD"
            "b: x");
  EXPECT_EQ(e.path(), path);
}

}  // namespace
}  // namespace kavro::config
