// Opening workspace files by handle. A path that was checked and then used again by name can
// be redirected in between (another process swaps a folder for a link to somewhere else), so
// the file tools resolve a path once and then reach it from a handle on the workspace root
// without following any link at all: a link that appears after the check makes the open fail
// instead of leading outside. Folders, temporary files and renames go through the handle of
// the folder that was actually opened.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kavro/support/regular_file.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// Where resolve_workspace_path put a path: the canonical root and the path below it ("" for
// the root itself), which had no links at the time it was resolved.
struct WorkspaceLocation {
  std::string root;
  std::string relative;
};

// resolve_workspace_path split into root and relative part; same rules, same errors.
[[nodiscard]] std::expected<WorkspaceLocation, ToolError> resolve_workspace_location(
    const std::filesystem::path& root, std::string_view path);

// Opens `relative` (no "..", no leading "/", any length) below the folder `dir` with open(2)
// `flags`, refusing every symbolic link on the way and at the end (ELOOP). Uses openat2 with
// RESOLVE_BENEATH where the kernel has it and a component-by-component walk with O_NOFOLLOW
// otherwise. Returns the descriptor or -errno.
[[nodiscard]] int open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

// Makes open_beneath take the walk even where openat2 exists, so tests cover both.
void force_open_beneath_walk(bool walk);

// Resolves `path` against `root` and opens it with `flags`, through the folder handle that
// open_workspace_parent gives, so every path write can create can be opened, at any depth.
// Errors: PathNotAllowed as from resolve_workspace_path (also when links keep appearing on the
// resolved path), Io otherwise.
[[nodiscard]] std::expected<support::UniqueFd, ToolError> open_workspace_file(
    const std::filesystem::path& root, std::string_view path, int flags);

// The folder holding a workspace entry, opened by handle, and the entry's name in it.
struct WorkspaceEntry {
  support::UniqueFd dir;
  std::string name;  // one component; "." when the path is the root itself
};

// Resolves `path` and opens the folder that holds it; with `create_parents`, missing folders
// are created on the way (0777 less the file-creation mask), each through its parent's
// handle. Errors as for open_workspace_file.
[[nodiscard]] std::expected<WorkspaceEntry, ToolError> open_workspace_parent(
    const std::filesystem::path& root, std::string_view path, bool create_parents);

// The open that keeps only regular files lives in support, so the configuration's readers use
// the same one.
using support::NotRegular;
using support::open_regular_at;

// The error read and edit give for a file they may not read; `path` is the caller's argument.
// A directory keeps the system's own text ("Is a directory"); other kinds are named, e.g.
// "notes is a FIFO, not a regular file".
[[nodiscard]] ToolError not_regular_error(const NotRegular& why, std::string_view path);

// A workspace file opened for reading, with the handle of the folder that holds it.
struct WorkspaceFile {
  WorkspaceEntry entry;
  support::UniqueFd fd;
};

// Resolves `path` and opens it through open_regular_at from the folder that
// open_workspace_parent gives; a link that appears on the way makes it resolve again. Errors
// as for open_workspace_file, and not_regular_error for anything but a regular file.
[[nodiscard]] std::expected<WorkspaceFile, ToolError> open_workspace_regular(
    const std::filesystem::path& root, std::string_view path);

// True for the errors by which open_beneath reports a link on a path that had none when it
// was resolved: the caller resolves again.
[[nodiscard]] inline bool is_link_race(int error) { return error == ELOOP || error == EXDEV; }

}  // namespace kavro::tools
