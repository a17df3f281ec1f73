// Built-in record, enum texts, API-key resolution and error messages.
#include <gtest/gtest.h>

#include "kavro/config/config.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::config {
namespace {

using testsupport::TempEnvTest;

TEST(ConfigDefaults, BuiltInRecordHasThreeProviders) {
  const Config c = Config::make_default();
  ASSERT_EQ(c.providers.size(), 3u);
  const ProviderConfig& anthropic = c.providers.at("anthropic");
  EXPECT_FALSE(anthropic.base_url);
  EXPECT_FALSE(anthropic.tool_format);
  EXPECT_EQ(anthropic.api_style, "anthropic");
  EXPECT_EQ(c.providers.at("custom").base_url, "http://localhost:8080/v1");
  EXPECT_EQ(c.defaults.temperature, 0.2f);
  EXPECT_EQ(c.agent.compaction_threshold, 0.85f);
  EXPECT_TRUE(Config{}.providers.empty());
}

}  // namespace
}  // namespace kavro::config
