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
#include <functional>
#include <optional>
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

// Why a read refused a file it could open. Each renders a fixed text of its own
// (error_code::message), with no "(os error N)" since no system call failed.
enum class FileRefusal {
  kNotRegular = 1,  // "not a regular file"
  kTooLarge,        // "the file is larger than 4 MiB" (the bound of read_regular_file)
  kOutsideRoot,     // "the file's link leads outside the project"
  kInGitFolder,     // "the file's link leads into a .git folder in the project"
};

[[nodiscard]] const std::error_category& file_refusal_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileRefusal refusal) noexcept;

// Whose a file is, which says where its links may lead. There is no default: a project file
// read the way a user's own file is read would follow a cloned repository's link to the user's
// keys, so every read says which it is.
class FileScope {
 public:
  // A file the project ships: it may be a link, but the file actually opened must lie in
  // `root` (itself resolved first), and not in a .git folder there, which holds no file git
  // tracks but may hold a remote's credentials or a CI checkout's token.
  [[nodiscard]] static FileScope within_project(std::filesystem::path root) {
    return FileScope(std::move(root));
  }
  // The user's own file (configuration, a global skill): dotfile managers make these links to
  // anywhere.
  [[nodiscard]] static FileScope users_own() { return FileScope(std::nullopt); }

  // The project root, or null for the user's own file.
  [[nodiscard]] const std::filesystem::path* project_root() const {
    return root_ ? &*root_ : nullptr;
  }

 private:
  explicit FileScope(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
  std::optional<std::filesystem::path> root_;
};

// The whole file at `path`, links followed, at most kMaxTextFileBytes; a longer one is refused
// whole (FileRefusal::kTooLarge), never shortened. For a project file, the file that was
// actually opened must lie where `scope` allows, wherever the links on the way led: the opened
// descriptor is what is checked, so a link swapped in between cannot lead past the check
// (where /proc cannot be read, the name is resolved again, and the file is kept only when a
// walk down from the root that follows no link reaches the very file that was opened).
// Errors: the system's (ENOENT, EACCES, ...) or a FileRefusal (kOutsideRoot for a project
// file that leads out, kInGitFolder for one that leads into a .git folder there). Thread-safe;
// blocks only on the file system.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(
    const std::filesystem::path& path, const FileScope& scope);

// The whole regular file `name`, taken relative to the folder handle `dir` (AT_FDCWD: the
// current directory; an absolute name ignores `dir`), at most `max_bytes`; a longer one is
// refused whole with FileRefusal::kTooLarge, whose text names kMaxTextFileBytes, so a caller
// with another bound says its own. A final link is followed only with `follow_link`. Opened
// and refused as open_regular_at does, except that what is seen not to be a regular file
// before the open is not opened at all. Errors: the system's, EISDIR for a folder, or a
// FileRefusal. No check of where the file lies: for files the caller reaches by handle.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file_at(
    int dir, const char* name, bool follow_link, std::size_t max_bytes);
// The same for a name that the listing of `dir` has just shown as a regular file of its own
// (not a link): the look before the open is spared, which a search over many folders notices;
// what the open finds is still checked as above, so a swap since the listing is refused.
[[nodiscard]] std::expected<std::string, std::error_code> read_listed_regular_file_at(
    int dir, const char* name, std::size_t max_bytes);

// True when the absolute, resolved `path` is `folder` itself or lies below it (whole
// components: /a/bc is not below /a/b).
[[nodiscard]] bool path_is_within(const std::filesystem::path& path,
                                  const std::filesystem::path& folder);

// For tests only (nothing else calls them, and no input, setting or variable reaches them).
// The first makes a project file's check take the path used where /proc cannot be read; the
// second runs `hook` in every project file read between the open and that check (an empty
// function removes it). Process-wide; change them only while no project file is being read.
void force_project_check_by_name(bool by_name);
void set_project_read_hook(std::function<void()> hook);

}  // namespace kavro::support

template <>
struct std::is_error_code_enum<kavro::support::FileRefusal> : std::true_type {};
