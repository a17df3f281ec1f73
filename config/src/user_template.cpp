// The template restates the built-in values rather than being generated from them, so it can
// carry comments and leave out the rarely changed keys; a test keeps the two in step.
#include "kavro/config/user_template.hpp"

#include "kavro/config/paths.hpp"
#include "text_file.hpp"

namespace kavro::config {

std::string_view user_config_template() {
  return R"(# Kavro user configuration
# Docs: README.md#configuration in the kavro sources

[defaults]
model = "gpt-4o"
provider = "openai"
temperature = 0.2
max_tokens = 8192
language = "zh-CN"

[providers.openai]
# api_key = "sk-..."  # optional; overrides api_key_env when set
api_key_env = "OPENAI_API_KEY"
base_url = "https://api.openai.com/v1"

[providers.anthropic]
api_key_env = "ANTHROPIC_API_KEY"

[providers.custom]
api_key_env = "CUSTOM_API_KEY"
base_url = "http://localhost:8080/v1"
api_style = "openai"
tool_format = "tools"

[agent]
max_turns = 50
max_tool_rounds_per_turn = 25
context_window_tokens = 128000
# Auto-compact when estimated context tokens reach this fraction of context_window_tokens.
compaction_threshold = 0.85
# Recent messages kept in the session after auto-compaction.
compaction_keep_messages = 12
# Max tokens for the LLM summary produced during compaction.
compaction_summary_max_tokens = 2048

[tools.shell]
enabled = true
timeout_secs = 120
allowlist = []

[tools.write]
enabled = true

[tools.web_search]
enabled = false

[ui]
theme = "auto"
show_tool_output = true
confirm_destructive = true

[session]
storage = "sqlite"
dir = "~/.local/share/kavro/sessions"
)";
}

std::expected<std::pair<std::filesystem::path, bool>, ConfigError> init_user_config() {
  namespace fs = std::filesystem;
  const fs::path file = config_dir() / "config.toml";
  // A status query that fails for another reason than absence counts as absence: whatever
  // then goes wrong is reported by the creation below.
  std::error_code ec;
  if (fs::exists(fs::status(file, ec))) return std::pair{file, false};
  const fs::path dir = config_dir();
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ConfigError::create_dir(dir, ec));
  // Whole or not at all: a template cut short by a full disk would neither load nor, being
  // there, ever be written again.
  if (auto r = detail::replace_file_atomically(file, user_config_template()); !r) {
    return std::unexpected(ConfigError::write(file, r.error()));
  }
  return std::pair{file, true};
}

}  // namespace kavro::config
