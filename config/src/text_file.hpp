// Whole-file reads and writes for the configuration's own files (hooks, skills, the MCP server
// file and the user template), with errors as system error codes so every caller renders
// them with support::os_error_text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kavro/support/regular_file.hpp"

namespace kavro::config::detail {

// True when `path` is a regular file, following symbolic links; false for anything else,
// including a path whose status cannot be read.
[[nodiscard]] bool is_regular_file_followed(const std::filesystem::path& path);

// The whole file, read as support::read_regular_file reads it: links followed (for a project
// file, only to a file in the project), a FIFO or device refused unopened or unread, at most
// support::kMaxTextFileBytes. Text that is not valid UTF-8 is EILSEQ.
[[nodiscard]] std::expected<std::string, std::error_code> read_utf8_file(
    const std::filesystem::path& path, const support::FileScope& scope);

// The text of a read_utf8_file failure: the system's text for an I/O error, and the UTF-8
// check's or the refusal's own text, which no system call reported and so carries no
// "(os error N)".
[[nodiscard]] std::string read_error_text(std::error_code error);

// Replaces the file at `path` as one step: the text goes to a new file in the same folder,
// which is flushed to disk and then renamed over the old one. A symbolic link at `path` is
// followed first, so the link stays a link and its target is replaced. An existing file keeps
// its permission bits; a new one gets 0666 less the umask. Only a regular file is replaced:
// when the chain ends at a FIFO, device or socket the result is FileRefusal::kNotRegular ("not
// a regular file"), at a folder EISDIR, and nothing is created or renamed. On failure the old
// file is as it was (or, when there was none, there is still none).
[[nodiscard]] std::expected<void, std::error_code> replace_file_atomically(
    const std::filesystem::path& path, std::string_view text);

}  // namespace kavro::config::detail
