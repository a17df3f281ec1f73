// Keeps the file tools inside the working directory. Resolution looks at the real file
// system, not only the text, so a symbolic link inside the workspace can never lead a read or
// a write outside it, even to a file that does not exist yet.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// Maps a path argument to a path inside `root`:
//  - absolute paths, ".." components and NUL bytes are refused; "." and repeated separators
//    are fine, "~" is an ordinary name;
//  - the root is taken in canonical form;
//  - the longest existing prefix of root/path is canonicalised (all links followed, dangling
//    ones too) and the rest appended;
//  - the result must lie under the canonical root (the root itself counts).
// The only error is PathNotAllowed carrying `path` exactly as given. Reads the file system;
// thread-safe.
[[nodiscard]] std::expected<std::filesystem::path, ToolError> resolve_workspace_path(
    const std::filesystem::path& root, std::string_view path);

}  // namespace kavro::tools
