// File reading and writing shared by read, write and edit, on descriptors opened inside the
// workspace (see workspace_open.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// The whole file behind `fd` as text; Io when it cannot be read (a directory, for example)
// or is not valid UTF-8.
[[nodiscard]] std::expected<std::string, ToolError> read_text_fd(int fd);

// Sets the content of the file `name` in the folder `dir` (a handle), creating it when
// missing (0666 less the file-creation mask). Where it changes nothing else about the file
// the text goes to a temporary file in the same folder, renamed over the target, so the file
// is never seen half-written; an existing file keeps its permission bits. A file with more
// than one link, another owner or group, or in a folder kavro may not write to, is written in
// place instead, so links, ownership and writability stay as they were; when that write fails
// the old content is put back (where kavro can read it). Either way a failed call leaves the
// old content. Error: the errno value; ELOOP when `name` is a link (see is_link_race).
[[nodiscard]] std::expected<void, int> write_file_at(int dir, const std::string& name,
                                                     std::string_view content);

}  // namespace kavro::tools
