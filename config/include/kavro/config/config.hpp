// The typed configuration record of the whole system and its built-in values.
//
// The record is a plain value (owned text, numbers, flags and lists). After `Config::load`
// it never changes and is shared read-only, so it is safe to read from any thread.
//
// The tree functions (`to_tree`, `from_tree`) are declared here and defined with the value
// tree; include "kavro/config/value.hpp" to call them. `Config::load` is declared here and
// its option and result types live in "kavro/config/load.hpp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/config/config_error.hpp"

namespace kavro::config {

class Value;
struct LoadOptions;
struct LoadedConfig;

// The three enumerations are written and read as their exact lower-case names.
enum class UiTheme { kAuto, kDark, kLight };
enum class ShellSandboxMode { kOff, kRestricted };
enum class SessionStorage { kSqlite, kJson };

[[nodiscard]] std::string_view to_string(UiTheme value) noexcept;
[[nodiscard]] std::string_view to_string(ShellSandboxMode value) noexcept;
[[nodiscard]] std::string_view to_string(SessionStorage value) noexcept;

// Exact, case-sensitive match of the lower-case name; anything else gives nullopt.
[[nodiscard]] std::optional<UiTheme> parse_ui_theme(std::string_view text) noexcept;
[[nodiscard]] std::optional<ShellSandboxMode> parse_shell_sandbox_mode(
    std::string_view text) noexcept;
[[nodiscard]] std::optional<SessionStorage> parse_session_storage(std::string_view text) noexcept;

struct DefaultsConfig {
  std::string model = "gpt-4o";
  std::string provider = "openai";
  float temperature = 0.2f;
  std::uint32_t max_tokens = 8192;
  std::string language = "zh-CN";

  [[nodiscard]] static DefaultsConfig make_default() { return {}; }
  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<DefaultsConfig, ReadError> from_tree(const Value& value);
  bool operator==(const DefaultsConfig&) const = default;
};

// One [providers.NAME] entry. Absent and present-but-empty are different on every field.
struct ProviderConfig {
  std::optional<std::string> api_key{};
  std::optional<std::string> api_key_env{};
  std::optional<std::string> base_url{};
  std::optional<std::string> api_style{};
  std::optional<std::string> tool_format{};

  // The trimmed `api_key` when it is not blank; else the value of the variable named by
  // `api_key_env` (OPENAI_API_KEY when absent or empty), unchanged and possibly empty.
  // Reads the environment at the moment of the call. The only error is kMissingApiKey
  // (variable unset or not valid UTF-8), naming the variable consulted.
  [[nodiscard]] std::expected<std::string, ConfigError> resolve_api_key() const;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<ProviderConfig, ReadError> from_tree(const Value& value);
  bool operator==(const ProviderConfig&) const = default;
};

struct AgentConfig {
  std::uint32_t max_turns = 50;
  std::uint32_t max_tool_rounds_per_turn = 25;
  std::uint32_t context_window_tokens = 128000;
  float compaction_threshold = 0.85f;
  std::uint32_t compaction_keep_messages = 12;
  std::uint32_t compaction_summary_max_tokens = 2048;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<AgentConfig, ReadError> from_tree(const Value& value);
  bool operator==(const AgentConfig&) const = default;
};

struct ShellToolConfig {
  bool enabled = true;
  std::uint64_t timeout_secs = 120;
  ShellSandboxMode sandbox = ShellSandboxMode::kOff;
  std::vector<std::string> allowlist{};

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<ShellToolConfig, ReadError> from_tree(const Value& value);
  bool operator==(const ShellToolConfig&) const = default;
};

struct EnabledToolConfig {
  bool enabled = true;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<EnabledToolConfig, ReadError> from_tree(const Value& value);
  bool operator==(const EnabledToolConfig&) const = default;
};

struct GrepToolConfig {
  std::size_t max_matches = 200;
  std::size_t max_files = 5000;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<GrepToolConfig, ReadError> from_tree(const Value& value);
  bool operator==(const GrepToolConfig&) const = default;
};

struct ToolsConfig {
  ShellToolConfig shell;
  EnabledToolConfig write{.enabled = true};
  EnabledToolConfig web_search{.enabled = false};
  GrepToolConfig grep;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<ToolsConfig, ReadError> from_tree(const Value& value);
  bool operator==(const ToolsConfig&) const = default;
};

struct UiConfig {
  UiTheme theme = UiTheme::kAuto;
  bool show_tool_output = true;
  bool confirm_destructive = true;

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<UiConfig, ReadError> from_tree(const Value& value);
  bool operator==(const UiConfig&) const = default;
};

struct SessionConfig {
  SessionStorage storage = SessionStorage::kSqlite;
  // Kept as written; nothing expands its "~".
  std::string dir = "~/.local/share/kavro/sessions";

  [[nodiscard]] static SessionConfig make_default() { return {}; }
  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<SessionConfig, ReadError> from_tree(const Value& value);
  bool operator==(const SessionConfig&) const = default;
};

// The provider map defines no order that callers may rely on.
using ProviderMap = std::map<std::string, ProviderConfig>;

struct Config {
  DefaultsConfig defaults;
  // A default-constructed Config has no provider; make_default() adds the built-in three.
  ProviderMap providers;
  AgentConfig agent;
  ToolsConfig tools;
  UiConfig ui;
  SessionConfig session;

  // The built-in record: every section at its built-in values and the entries "openai",
  // "anthropic" and "custom". Built afresh on every call.
  [[nodiscard]] static Config make_default();

  // Loads the configuration from its layers (built-in record, user file, project file,
  // KAVRO_ variables), applies the overrides and validates. Declared here, defined with
  // the loader; see "kavro/config/load.hpp". Reads files and the environment; writes nothing.
  [[nodiscard]] static std::expected<LoadedConfig, ConfigError> load(const LoadOptions& options);

  [[nodiscard]] Value to_tree() const;
  [[nodiscard]] static std::expected<Config, ReadError> from_tree(const Value& value);
  bool operator==(const Config&) const = default;
};

// Public endpoints of the built-in provider entries.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kCustomBaseUrl = "http://localhost:8080/v1";

}  // namespace kavro::config
