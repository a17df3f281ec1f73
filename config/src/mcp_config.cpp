// The MCP server file's operations: absent means empty, and saving never leaves a half-written
// list behind (`mcp add` must not lose the servers the user already has).
#include "kavro/config/mcp_config.hpp"

#include "kavro/config/paths.hpp"
#include "kavro/support/io_error.hpp"
#include "mcp_config_text.hpp"
#include "text_file.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;

std::expected<void, ConfigError> create_parent(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ConfigError::create_dir(dir, ec));
  return {};
}

}  // namespace

fs::path McpConfig::path() { return expand_home("~/.config/kavro/mcp-servers.toml"); }

std::expected<McpConfig, ConfigError> McpConfig::load() {
  const fs::path file = path();
  if (!detail::is_regular_file_followed(file)) return McpConfig{};
  auto text = detail::read_utf8_file(file, support::FileScope::users_own());
  if (!text) return std::unexpected(ConfigError::read(file, detail::read_error_text(text.error())));
  auto config = detail::parse_mcp_config(*text);
  if (!config) return std::unexpected(ConfigError::mcp_parse(std::move(config.error())));
  return std::move(*config);
}

std::expected<std::pair<fs::path, bool>, ConfigError> McpConfig::init_file() {
  const fs::path file = path();
  if (detail::is_regular_file_followed(file)) return std::pair{file, false};
  if (auto r = create_parent(file); !r) return std::unexpected(std::move(r.error()));
  // Whole or not at all: a template cut short by a full disk would neither load nor, being
  // there, ever be written again.
  if (auto r = detail::replace_file_atomically(file, detail::mcp_template()); !r) {
    return std::unexpected(ConfigError::write(file, r.error()));
  }
  return std::pair{file, true};
}

std::expected<void, ConfigError> McpConfig::save() const {
  const fs::path file = path();
  if (auto r = create_parent(file); !r) return std::unexpected(std::move(r.error()));
  if (auto r = detail::replace_file_atomically(file, detail::mcp_config_to_toml(*this)); !r) {
    return std::unexpected(ConfigError::write(file, r.error()));
  }
  return {};
}

}  // namespace kavro::config
