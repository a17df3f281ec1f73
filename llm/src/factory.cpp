// The key is resolved first on purpose: a missing key is the error users can act on.
#include "kavro/llm/factory.hpp"

#include "anthropic_provider.hpp"
#include "openai_provider.hpp"

namespace kavro::llm {

std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider(
    const config::LoadedConfig& loaded) {
  // The provider named as the default in the loaded configuration is built.
  return create_provider_named(loaded.config, loaded.config.defaults.provider);
}

std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider_named(
    const config::Config& config, std::string_view name) {
  const auto entry = config.providers.find(std::string(name));
  if (entry == config.providers.end()) {
    return std::unexpected(LlmError::provider_not_configured(std::string(name)));
  }
  const config::ProviderConfig& provider = entry->second;
  auto key = provider.resolve_api_key();
  if (!key) {
    // Only a missing key maps to missing_api_key, carrying the variable name from the config
    // error; any other key failure becomes a config error with its message.
    if (key.error().kind() == config::ConfigError::Kind::kMissingApiKey) {
      return std::unexpected(LlmError::missing_api_key(key.error().env()));
    }
    return std::unexpected(LlmError::config(key.error().message()));
  }
  // An unset api_style means "openai". The comparison is exact, so "Anthropic" ends as
  // unsupported_provider.
  const std::string style = provider.api_style.value_or("openai");
  if (style == "anthropic") {
    auto built = AnthropicProvider::create(std::string(name), std::move(*key), provider.base_url);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::shared_ptr<LlmProvider>(std::move(*built));
  }
  if (style == "openai") {
    // An unset tool_format is passed as nullopt, leaving the choice to parse_tool_format.
    auto built = OpenAiProvider::create(
        std::string(name), std::move(*key), provider.base_url,
        parse_tool_format(provider.tool_format
                              ? std::optional<std::string_view>(*provider.tool_format)
                              : std::nullopt));
    if (!built) return std::unexpected(std::move(built.error()));
    return std::shared_ptr<LlmProvider>(std::move(*built));
  }
  return std::unexpected(LlmError::unsupported_provider(style));
}

}  // namespace kavro::llm
