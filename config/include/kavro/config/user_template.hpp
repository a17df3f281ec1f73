// The user configuration template written by `config init`: a commented config.toml that
// spells out the built-in configuration, so a user has every common key in front of them.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "kavro/config/config_error.hpp"

namespace kavro::config {

// The template text. Loading it as the user file gives exactly Config::make_default().
[[nodiscard]] std::string_view user_config_template();

// Creates config_dir()/config.toml from the template unless something already exists there
// (a file, a folder, or a link whose target exists): then nothing is read or written and the
// flag is false. kCreateDir for the folder, kWrite for the file (a partly written file is not
// removed). Writes in place; a dangling link is written through, creating its target.
[[nodiscard]] std::expected<std::pair<std::filesystem::path, bool>, ConfigError> init_user_config();

}  // namespace kavro::config
