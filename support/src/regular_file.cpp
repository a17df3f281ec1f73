// The checks that make a read safe are made on the descriptor, not on the name: a name checked
// and then opened again can lead somewhere else in between.
#include "kavro/support/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/support/utf8.hpp"

namespace kavro::support {
namespace fs = std::filesystem;

namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kavro file"; }
  std::string message(int value) const override {
    switch (static_cast<FileRefusal>(value)) {
      case FileRefusal::kNotRegular:
        return "not a regular file";
      case FileRefusal::kTooLarge:
        return "the file is larger than 4 MiB";
      case FileRefusal::kOutsideRoot:
        return "the file's link leads outside the project";
      case FileRefusal::kInGitFolder:
        return "the file's link leads into a .git folder in the project";
    }
    return "unknown file refusal";
  }
};

std::unexpected<std::error_code> os_error(int errnum) {
  return std::unexpected(std::error_code(errnum, std::system_category()));
}

std::atomic<bool> check_by_name{false};
std::mutex hook_mutex;
std::function<void()> hook_storage;

std::function<void()> project_read_hook() {
  const std::lock_guard lock(hook_mutex);
  return hook_storage;
}

// Where an opened project file lies, as far as the check can tell.
enum class Place { kAllowed, kOutside, kInGitFolder };

// Where a project's files may be: below the resolved `folder`, but in no .git folder at any
// depth (a nested repository's holds credentials as well). Git tracks no path through a folder
// of that name, in any case, so no project file of its own is left out.
Place place_in_project(const fs::path& path, const fs::path& folder) {
  if (!path_is_within(path, folder)) return Place::kOutside;
  for (const fs::path& part : path.lexically_relative(folder)) {
    if (equals_ignoring_ascii_case(part.native(), ".git")) return Place::kInGitFolder;
  }
  return Place::kAllowed;
}

// Without /proc there is no asking the kernel where a descriptor's file is: the name is
// resolved again, and that answer counts only when a walk down from the folder that follows
// no link at all reaches the very file the descriptor holds. A link swapped in or out since the
// open leads the walk elsewhere (or nowhere), and the file then counts as outside: where it
// really is cannot be told.
Place reached_by_name(const struct stat& opened, const fs::path& name, const fs::path& folder) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(name, ec);
  if (ec) return Place::kOutside;
  const Place place = place_in_project(resolved, folder);
  if (place == Place::kOutside) return Place::kOutside;
  const fs::path relative = resolved.lexically_relative(folder);
  const std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty()) return Place::kOutside;
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    dir = UniqueFd(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat at {};
  if (!dir || ::fstatat(dir.get(), parts.back().c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
    return Place::kOutside;
  }
  return at.st_dev == opened.st_dev && at.st_ino == opened.st_ino ? place : Place::kOutside;
}

// Where the file open at `fd` (reached through `name`, fstat result `opened`) lies, seen from
// the project at the resolved `folder`.
Place place_of_opened(int fd, const struct stat& opened, const fs::path& name,
                      const fs::path& folder) {
  if (!check_by_name.load(std::memory_order_relaxed)) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size() && buf[0] == '/') {
      return place_in_project(fs::path(std::string(buf.data(), static_cast<std::size_t>(n))),
                              folder);
    }
  }
  return reached_by_name(opened, name, folder);
}

// Opens what read_regular_file_at reads. Look before opening, so a device is never opened at
// all; the fstat after the open is what makes the check hold against a swap in between.
std::expected<UniqueFd, std::error_code> open_for_reading(int dir, const char* name,
                                                          bool follow_link, struct stat& st,
                                                          bool look_first = true) {
  if (look_first) {
    if (::fstatat(dir, name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return os_error(errno);
    }
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::kNotRegular));
  }
  auto fd = open_regular_at(dir, name, follow_link, &st);
  if (!fd) {
    if (fd.error().error != 0) return os_error(fd.error().error);
    if (fd.error().type == S_IFDIR) return os_error(EISDIR);
    return std::unexpected(make_error_code(FileRefusal::kNotRegular));
  }
  return std::move(*fd);
}

// The rest of the open file, at most `max_bytes`. The size is only a hint: /proc files say 0
// and never end, and a file may grow meanwhile.
std::expected<std::string, std::error_code> read_open_file(int fd, off_t size,
                                                           std::size_t max_bytes) {
  std::string text;
  if (size > 0) text.reserve(std::min<std::size_t>(static_cast<std::size_t>(size), max_bytes));
  std::array<char, 16384> buf;  // read() fills what is used; clearing it costs every small file
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
      return std::unexpected(make_error_code(FileRefusal::kTooLarge));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

const std::error_category& file_refusal_category() noexcept {
  static const FileRefusalCategory category;
  return category;
}

std::error_code make_error_code(FileRefusal refusal) noexcept {
  return {static_cast<int>(refusal), file_refusal_category()};
}

std::expected<UniqueFd, NotRegular> open_regular_at(int dir, const char* name, bool follow_link,
                                                    struct stat* st) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dir, name, flags));
  if (!fd) {
    const int error = errno;
    // A socket cannot be opened at all, nor can a device without a driver or on a file
    // system mounted without devices: say what it is.
    struct stat at {};
    if (error != ENOENT && error != ELOOP &&
        ::fstatat(dir, name, &at, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISSOCK(at.st_mode) || S_ISFIFO(at.st_mode) || S_ISCHR(at.st_mode) ||
         S_ISBLK(at.st_mode))) {
      return std::unexpected(NotRegular{0, at.st_mode & S_IFMT});
    }
    return std::unexpected(NotRegular{error, 0});
  }
  struct stat own {};
  struct stat& info = st != nullptr ? *st : own;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(NotRegular{errno, 0});
  if (!S_ISREG(info.st_mode)) return std::unexpected(NotRegular{0, info.st_mode & S_IFMT});
  return fd;
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  std::string f = folder.native();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (f == "/") return p.starts_with('/');
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

std::expected<std::string, std::error_code> read_regular_file_at(int dir, const char* name,
                                                                 bool follow_link,
                                                                 std::size_t max_bytes) {
  struct stat st {};
  auto fd = open_for_reading(dir, name, follow_link, st);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(fd->get(), st.st_size, max_bytes);
}

std::expected<std::string, std::error_code> read_listed_regular_file_at(int dir, const char* name,
                                                                        std::size_t max_bytes) {
  struct stat st {};
  auto fd = open_for_reading(dir, name, /*follow_link=*/false, st, /*look_first=*/false);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(fd->get(), st.st_size, max_bytes);
}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path,
                                                              const FileScope& scope) {
  const fs::path* root = scope.project_root();
  if (root == nullptr) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), /*follow_link=*/true, kMaxTextFileBytes);
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(*root, ec);
  if (ec) return std::unexpected(ec);
  struct stat st {};
  auto fd = open_for_reading(AT_FDCWD, path.c_str(), /*follow_link=*/true, st);
  if (!fd) return std::unexpected(fd.error());
  if (const auto hook = project_read_hook()) hook();
  switch (place_of_opened(fd->get(), st, path, folder)) {
    case Place::kAllowed:
      break;
    case Place::kOutside:
      return std::unexpected(make_error_code(FileRefusal::kOutsideRoot));
    case Place::kInGitFolder:
      return std::unexpected(make_error_code(FileRefusal::kInGitFolder));
  }
  return read_open_file(fd->get(), st.st_size, kMaxTextFileBytes);
}

void force_project_check_by_name(bool by_name) { check_by_name.store(by_name); }

void set_project_read_hook(std::function<void()> hook) {
  const std::lock_guard lock(hook_mutex);
  hook_storage = std::move(hook);
}

}  // namespace kavro::support
