// The built-in record and the one operation of a provider entry.
#include "kavro/config/config.hpp"

#include <cstdlib>

#include "kavro/support/utf8.hpp"

namespace kavro::config {

// These spellings are the same ones the parse_* functions below accept, so to_string and parse
// round-trip. The fallback after the switch answers "auto" only for a value outside the three
// enumerators, such as an integer cast to UiTheme.
std::string_view to_string(UiTheme value) noexcept {
  switch (value) {
    case UiTheme::kAuto:
      return "auto";
    case UiTheme::kDark:
      return "dark";
    case UiTheme::kLight:
      return "light";
  }
  return "auto";
}

std::string_view to_string(ShellSandboxMode value) noexcept {
  switch (value) {
    case ShellSandboxMode::kOff:
      return "off";
    case ShellSandboxMode::kRestricted:
      return "restricted";
  }
  return "off";
}

std::string_view to_string(SessionStorage value) noexcept {
  switch (value) {
    case SessionStorage::kSqlite:
      return "sqlite";
    case SessionStorage::kJson:
      return "json";
  }
  return "sqlite";
}

// Matching is exact and case-sensitive, so "Dark" or " dark " yields nullopt and the caller
// decides how to report the unknown word.
std::optional<UiTheme> parse_ui_theme(std::string_view text) noexcept {
  if (text == "auto") return UiTheme::kAuto;
  if (text == "dark") return UiTheme::kDark;
  if (text == "light") return UiTheme::kLight;
  return std::nullopt;
}

std::optional<ShellSandboxMode> parse_shell_sandbox_mode(std::string_view text) noexcept {
  if (text == "off") return ShellSandboxMode::kOff;
  if (text == "restricted") return ShellSandboxMode::kRestricted;
  return std::nullopt;
}

std::optional<SessionStorage> parse_session_storage(std::string_view text) noexcept {
  if (text == "sqlite") return SessionStorage::kSqlite;
  if (text == "json") return SessionStorage::kJson;
  return std::nullopt;
}

// The record is built from the two section defaults plus three provider entries keyed "openai",
// "anthropic" and "custom". Only "anthropic" leaves base_url and tool_format unset.
Config Config::make_default() {
  Config config;
  config.defaults = DefaultsConfig::make_default();
  config.session = SessionConfig::make_default();
  config.providers["openai"] = ProviderConfig{
      .api_key = std::nullopt,
      .api_key_env = "OPENAI_API_KEY",
      .base_url = std::string(kOpenAiBaseUrl),
      .api_style = "openai",
      .tool_format = "tools",
  };
  config.providers["anthropic"] = ProviderConfig{
      .api_key = std::nullopt,
      .api_key_env = "ANTHROPIC_API_KEY",
      .base_url = std::nullopt,
      .api_style = "anthropic",
      .tool_format = std::nullopt,
  };
  config.providers["custom"] = ProviderConfig{
      .api_key = std::nullopt,
      .api_key_env = "CUSTOM_API_KEY",
      .base_url = std::string(kCustomBaseUrl),
      .api_style = "openai",
      .tool_format = "tools",
  };
  return config;
}

// An inline key wins when it holds anything besides whitespace, and it is returned trimmed. A key
// of only spaces falls through to the environment as if it were absent.
std::expected<std::string, ConfigError> ProviderConfig::resolve_api_key() const {
  if (api_key) {
    const std::string_view trimmed = support::trim(*api_key);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // When api_key_env is unset or empty, the variable looked up is OPENAI_API_KEY, and that same
  // name goes into the missing-key error.
  const std::string env =
      api_key_env && !api_key_env->empty() ? *api_key_env : std::string("OPENAI_API_KEY");
  // A name with an '=' or a NUL can never be set; getenv would misread it.
  if (env.find('=') == std::string::npos && env.find('\0') == std::string::npos) {
    // The environment value is returned untrimmed. A set but empty variable yields an empty key,
    // while a value that is not valid UTF-8 counts as missing.
    if (const char* value = std::getenv(env.c_str());
        value != nullptr && support::is_valid_utf8(value)) {
      return std::string(value);
    }
  }
  return std::unexpected(ConfigError::missing_api_key(env));
}

}  // namespace kavro::config
