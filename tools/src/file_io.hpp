// File reading and replacing shared by read, write and edit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// The whole file as text; Io when it cannot be read (missing, a directory, no permission) or
// is not valid UTF-8.
[[nodiscard]] std::expected<std::string, ToolError> read_text_file(
    const std::filesystem::path& path);

// Replaces the file's content without ever leaving a half-written file: the text goes to a
// temporary file in the same folder, which is then renamed over the target. An existing file
// keeps its permission bits; a new one gets 0666 less the file-creation mask. The parent folder
// must exist.
[[nodiscard]] std::expected<void, ToolError> replace_file(const std::filesystem::path& path,
                                                          std::string_view content);

}  // namespace kavro::tools
