// The load request from the command line and the loaded configuration with its sources.
//
// `Config::load` (declared in config.hpp) runs once per process, synchronously, before anything
// else reads the configuration. It reads the files and the environment and changes nothing.
// Errors: kLoad for a layer that cannot be read or parsed and for any value that cannot be
// read into the record; then kInvalidLanguage, then kInvalidCompactionThreshold (only the first
// failure is reported). The result is immutable and shared read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kavro/config/config.hpp"

namespace kavro::config {

struct LoadOptions {
  std::optional<std::filesystem::path> dir{};  // --cwd
  std::optional<std::string> model{};          // --model
  std::optional<std::string> provider{};       // --provider
  std::optional<std::string> language{};       // --language
};

struct LoadedConfig {
  Config config;
  // The base directory exactly as chosen: --cwd unchanged (not made absolute), else the
  // process's current directory, else ".".
  std::filesystem::path cwd;
  // config_dir() / "config.toml", whether or not it exists.
  std::filesystem::path user_config_path;
  // Canonical; absent when no project root was found.
  std::optional<std::filesystem::path> project_root;
  // project_root / ".kavro" / "config.toml", whether or not it exists; absent exactly when
  // project_root is.
  std::optional<std::filesystem::path> project_config_path;
};

}  // namespace kavro::config
