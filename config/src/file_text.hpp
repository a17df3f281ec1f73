// Reading a whole configuration file as UTF-8 text, with the failure as the system error's
// text ("{description} (os error {n})") or the UTF-8 check's text, ready for a ConfigError.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::config {

inline constexpr std::string_view kNotUtf8Text = "file contents are not valid UTF-8";

[[nodiscard]] std::expected<std::string, std::string> read_text_file(
    const std::filesystem::path& path);

}  // namespace kavro::config
