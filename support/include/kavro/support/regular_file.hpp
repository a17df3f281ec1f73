// Reading files that someone else may have put there. A cloned repository can ship a link to
// anywhere (the user's keys, /proc/self/environ), a FIFO that blocks every open, or a file with
// endless content (/proc/self/pagemap is "regular" by its kind), and a search walks folders
// whose entries may be swapped between listing and opening. Everything kavro reads from the
// workspace, the project or the user's folders goes through here: opened without waiting,
// read only once fstat on that very descriptor says it is a regular file, and read up to a
// stated bound.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "kavro/support/unique_fd.hpp"

namespace kavro::support {

// Why open_regular_at gave no descriptor: the open failed (`error`, an errno value), or what
// is there is not a regular file (`error` 0, `type` its S_IFMT bits).
struct NotRegular {
  int error = 0;
  mode_t type = 0;
};

// Opens `name` (taken relative to the folder handle `dir`) for reading, and keeps it only when
// fstat on that very descriptor says it is a regular file. Whatever is in the workspace may
// have been swapped since it was listed, so the open follows no final link (unless
// `follow_link`), never waits (a FIFO without a writer) and never takes a terminal; a FIFO or
// device is opened but refused before anything is read; what cannot be opened at all (a
// socket, a device on a file system without devices) is named from fstatat. The descriptor
// stays non-blocking, which reads of a regular file do not notice. When `st` is given, it
// receives that fstat's result, so a caller needs no call of its own for the size.
[[nodiscard]] std::expected<UniqueFd, NotRegular> open_regular_at(int dir, const char* name,
                                                                  bool follow_link = false,
                                                                  struct stat* st = nullptr);

// The most read_regular_file reads: far above any real configuration, instruction or skill
// file, far below what would hold up a run.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{4} << 20;

// Why read_regular_file refused a file it could open. Each renders a fixed text of its own
// (error_code::message), with no "(os error N)" since no system call failed.
enum class FileRefusal {
  kNotRegular = 1,  // "not a regular file"
  kTooLarge,        // "the file is larger than 4 MiB"
  kOutsideRoot,     // "the file's link leads outside the project"
};

[[nodiscard]] const std::error_category& file_refusal_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileRefusal refusal) noexcept;

// The whole file at `path`, links followed, at most kMaxTextFileBytes; a longer one is refused
// whole (FileRefusal::kTooLarge), never shortened. With `inside`, the file that was actually
// opened must lie in that folder (the folder itself resolved first), wherever the links on
// the way led: the opened descriptor's own path is what is checked, so a link swapped in
// between cannot lead past the check. Errors: the system's (ENOENT, EACCES, ...) or a
// FileRefusal. Thread-safe; blocks only on the file system.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(
    const std::filesystem::path& path, const std::filesystem::path* inside = nullptr);

// True when the absolute, resolved `path` is `folder` itself or lies below it (whole
// components: /a/bc is not below /a/b).
[[nodiscard]] bool path_is_within(const std::filesystem::path& path,
                                  const std::filesystem::path& folder);

}  // namespace kavro::support

template <>
struct std::is_error_code_enum<kavro::support::FileRefusal> : std::true_type {};
