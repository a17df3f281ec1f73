// The layered load: built-in record, user file, project file and KAVRO_ variables merged into
// one tree, read into the record, overridden from the command line and validated.
#include "kavro/config/load.hpp"

#include <cmath>
#include <system_error>

#include "env_layer.hpp"
#include "kavro/config/paths.hpp"
#include "kavro/config/toml_reader.hpp"
#include "kavro/support/utf8.hpp"
#include "text_file.hpp"

namespace fs = std::filesystem;

namespace kavro::config {
namespace {

// A regular file (symbolic links followed); anything else, or anything that cannot be
// examined, is no layer.
bool is_layer_file(const fs::path& path) { return detail::is_regular_file_followed(path); }

// The project's file may link only within the project; the user's may link anywhere.
std::expected<Value, ReadError> file_layer(const fs::path& path, const support::FileScope& scope) {
  const SourcePtr source = Source::file(support::to_utf8_lossy(path.native()));
  auto text = detail::read_utf8_file(path, scope);
  if (!text) {
    return std::unexpected(ReadError::message(
        "could not read the file: " + detail::read_error_text(text.error()), source));
  }
  auto tree = parse_toml(*text, source);
  if (!tree) return std::unexpected(ReadError::message(std::move(tree.error()), source));
  return std::move(*tree);
}

}  // namespace

std::expected<LoadedConfig, ConfigError> Config::load(const LoadOptions& options) {
  LoadedConfig loaded;
  if (options.dir) {
    loaded.cwd = *options.dir;
  } else {
    std::error_code ec;
    loaded.cwd = fs::current_path(ec);
    if (ec) loaded.cwd = ".";
  }
  loaded.user_config_path = config_dir() / "config.toml";
  loaded.project_root = find_project_root(loaded.cwd);
  if (loaded.project_root) {
    loaded.project_config_path = *loaded.project_root / ".kavro" / "config.toml";
  }

  // Every file layer is gathered before giving up, so both broken files are reported at once.
  Value merged = Config::make_default().to_tree();
  std::vector<ReadError> errors;
  std::vector<std::pair<fs::path, support::FileScope>> files;
  if (is_layer_file(loaded.user_config_path)) {
    files.emplace_back(loaded.user_config_path, support::FileScope::users_own());
  }
  if (loaded.project_config_path && is_layer_file(*loaded.project_config_path)) {
    files.emplace_back(*loaded.project_config_path,
                       support::FileScope::within_project(*loaded.project_root));
  }
  for (const auto& [file, scope] : files) {
    auto layer = file_layer(file, scope);
    if (!layer) {
      errors.push_back(std::move(layer.error()));
    } else if (errors.empty()) {
      merged.merge(std::move(*layer));
    }
  }
  if (!errors.empty()) return std::unexpected(ConfigError::load(std::move(errors)));
  merged.merge(environment_layer(process_environment()));

  auto config = Config::from_tree(merged);
  if (!config) return std::unexpected(ConfigError::load(std::move(config.error())));
  loaded.config = std::move(*config);

  DefaultsConfig& defaults = loaded.config.defaults;
  if (options.model) defaults.model = *options.model;
  if (options.provider) defaults.provider = *options.provider;
  if (options.language) defaults.language = *options.language;

  if (defaults.language != "zh-CN" && defaults.language != "en-US") {
    return std::unexpected(ConfigError::invalid_language(defaults.language));
  }
  const float threshold = loaded.config.agent.compaction_threshold;
  if (!(threshold >= 0.0f && threshold <= 1.0f)) {
    return std::unexpected(ConfigError::invalid_compaction_threshold(threshold));
  }
  return loaded;
}

}  // namespace kavro::config
