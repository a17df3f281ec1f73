// Building providers from configuration entries, the tool-format rule and the error texts.
#include "kavro/llm/factory.hpp"

#include <gtest/gtest.h>

#include "anthropic_provider.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "openai_provider.hpp"

namespace kavro::llm {
namespace {

// with_entry puts a single entry under the name "p" in a default-constructed Config, so each
// failure case sets only the fields it tests.
class FactoryTest : public testsupport::TempEnvTest {
 protected:
  static config::Config with_entry(config::ProviderConfig entry) {
    config::Config config;
    config.providers["p"] = std::move(entry);
    return config;
  }
};

TEST_F(FactoryTest, BuildsEachStyleUnderItsName) {
  set_env("OPENAI_API_KEY", "sk-env");
  config::Config config = config::Config::make_default();
  // The entry fields are, in order: api key, key variable, base URL, provider kind and tool
  // format. This entry has no key and no kind, and it is built only because OPENAI_API_KEY is set.
  // Its doubled trailing slash is trimmed, and the padded, mixed-case word selects kFunctions.
  config.providers["local"] = {std::nullopt, std::nullopt, "http://127.0.0.1:9/v1//", std::nullopt,
                               " FUNCTION_Calling "};
  // Kind "anthropic" with no base URL gets that service's default URL. The spaces around the key
  // do not stop creation.
  config.providers["claude"] = {"  ak  ", std::nullopt, std::nullopt, "anthropic", std::nullopt};

  auto local = create_provider_named(config, "local");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ((*local)->name(), "local");
  EXPECT_TRUE((*local)->capability());
  // An entry without a kind is built as an OpenAiProvider, and the cast checks that.
  auto* openai = dynamic_cast<OpenAiProvider*>(local->get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(openai->tool_format(), ToolFormat::kFunctions);

  auto claude = create_provider_named(config, "claude");
  ASSERT_TRUE(claude.has_value()) << claude.error().message();
  auto* anthropic = dynamic_cast<AnthropicProvider*>(claude->get());
  ASSERT_NE(anthropic, nullptr);
  EXPECT_EQ(anthropic->base_url(), "https://api.anthropic.com/v1");

  // create_provider takes the entry name from defaults.provider of a loaded configuration.
  config::LoadedConfig loaded;
  loaded.config = config;
  loaded.config.defaults.provider = "claude";
  auto by_default = create_provider(loaded);
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ((*by_default)->name(), "claude");
}

TEST_F(FactoryTest, Failures) {
  set_env("OPENAI_API_KEY", "sk-env");
  // The kind is matched case-sensitively, and an empty kind is reported as empty. The last case
  // has an unknown kind and an unset key variable, yet it reports the missing key, so the key is
  // resolved before the kind is checked.
  const struct {
    const char* name;
    config::Config config;
    std::string provider;
    std::string message;
  } cases[] = {
      {"unknown name", config::Config::make_default(), "OpenAI",
       "provider OpenAI is not configured"},
      {"style in capitals",
       with_entry({"k", std::nullopt, std::nullopt, "Anthropic", std::nullopt}), "p",
       "unsupported provider: Anthropic"},
      {"empty style", with_entry({"k", std::nullopt, std::nullopt, "", std::nullopt}), "p",
       "unsupported provider: "},
      {"key before style",
       with_entry({std::nullopt, "KAVRO_TEST_UNSET_KEY", std::nullopt, "nope", std::nullopt}), "p",
       "missing API key: set KAVRO_TEST_UNSET_KEY environment variable or configure api_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = create_provider_named(c.config, c.provider);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  // With OPENAI_API_KEY unset, an entry with neither key nor key variable fails as kMissingApiKey
  // and names that variable, even though its kind "x" is also unknown.
  unset_env("OPENAI_API_KEY");
  auto result = create_provider_named(
      with_entry({std::nullopt, std::nullopt, std::nullopt, "x", std::nullopt}), "p");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), LlmError::Kind::kMissingApiKey);
  EXPECT_EQ(result.error().text(), "OPENAI_API_KEY");
}

// Only function, functions and function_calling select kFunctions, after trimming and lowering
// ASCII letters. Absent, empty, hyphenated or other words give kTools. The last case shows that
// the ideographic space U+3000 is trimmed as well.
TEST(ToolFormatTest, ParseIsLenient) {
  const struct {
    std::optional<std::string_view> text;
    ToolFormat format;
  } cases[] = {
      {std::nullopt, ToolFormat::kTools},
      {"", ToolFormat::kTools},
      {"tools", ToolFormat::kTools},
      {"function-calling", ToolFormat::kTools},
      {"function", ToolFormat::kFunctions},
      {"Functions", ToolFormat::kFunctions},
      {"\u3000FUNCTION_CALLING\t", ToolFormat::kFunctions},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tool_format(c.text), c.format) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(tool_format_name(ToolFormat::kTools), "Tools");
  EXPECT_EQ(tool_format_name(ToolFormat::kFunctions), "Functions");
}

// Each error kind has a user message and a struct-like debug form. Only the HTTP kind lists a
// cause, and that cause is the text it was built with.
TEST(LlmErrorTest, TextsCausesAndDiagnostics) {
  const struct {
    LlmError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {LlmError::provider_not_configured("x"), "provider x is not configured",
       R"(ProviderNotConfigured { provider: "x" })"},
      {LlmError::missing_api_key("K"),
       "missing API key: set K environment variable or configure api_key",
       R"(MissingApiKey { env: "K" })"},
      {LlmError::config("empty summary"), "configuration error: empty summary",
       R"(Config("empty summary"))"},
      {LlmError::http("error sending request: refused"),
       "HTTP request failed: error sending request: refused",
       R"(Http("error sending request: refused"))"},
      {LlmError::api(429, "slow"), "API error (429): slow",
       R"(Api { status: 429, message: "slow" })"},
      {LlmError::stream_parse("bad"), "failed to parse streaming response: bad",
       R"(StreamParse("bad"))"},
      {LlmError::unsupported_provider(""), "unsupported provider: ", R"(UnsupportedProvider(""))"},
      {LlmError::empty_answer("compaction summary"), "the model's compaction summary was empty",
       R"(EmptyAnswer("compaction summary"))"},
      {LlmError::cancelled(), "request cancelled", "Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    if (c.error.kind() == LlmError::Kind::kHttp) {
      EXPECT_EQ(c.error.causes(), std::vector<std::string>{"error sending request: refused"});
    } else {
      EXPECT_TRUE(c.error.causes().empty()) << c.message;
    }
  }
}

}  // namespace
}  // namespace kavro::llm
