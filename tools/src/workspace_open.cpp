// Opening workspace paths by handle, with openat2's RESOLVE_BENEATH where the kernel offers it
// and an O_NOFOLLOW walk over directory handles where it does not.
#include "workspace_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;

// A path that keeps gaining links between resolution and open is given up on after this
// many attempts; one attempt is enough unless another process is changing the workspace.
constexpr int kAttempts = 4;

std::atomic<bool> openat2_missing{false};
std::atomic<bool> walk_forced{false};

std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

// -ELOOP when `name` in `dir` is a link, else `error` unchanged: O_NOFOLLOW together with
// O_DIRECTORY reports a link as "not a directory", which would hide a swapped folder.
int link_or(int dir, const std::string& name, int error) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return -ELOOP;
  }
  return error;
}

int open_by_walk(int dir, std::string_view relative, int flags, mode_t mode) {
  const auto parts = components(relative);
  if (parts.empty()) {
    const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
  }
  support::UniqueFd held;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return link_or(at, name, -errno);
    held.reset(fd);
    at = fd;
  }
  const std::string last(parts.back());
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return link_or(at, last, -errno);
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -ELOOP;
    }
  }
  return fd;
}

support::UniqueFd open_root(const std::string& root, int& error) {
  support::UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) {
    error = errno;
    return {};
  }
  // The root is canonical, so it holds no link either; a link there now means it changed.
  const std::string_view below = std::string_view(root).substr(root.starts_with('/') ? 1 : 0);
  const int fd = open_beneath(slash.get(), below, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    error = -fd;
    return {};
  }
  return support::UniqueFd(fd);
}

}  // namespace

int open_beneath(int dir, std::string_view relative, int flags, mode_t mode) {
  if (relative.size() >= PATH_MAX) {
    // One lookup takes at most PATH_MAX bytes: a longer path is opened a stretch at a time.
    const std::size_t cut = relative.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) return -ENAMETOOLONG;
    const int head = open_beneath(dir, relative.substr(0, cut), O_PATH | O_DIRECTORY);
    if (head < 0) return head;
    const support::UniqueFd held(head);
    return open_beneath(held.get(), relative.substr(cut + 1), flags, mode);
  }
  if (!walk_forced.load(std::memory_order_relaxed) &&
      !openat2_missing.load(std::memory_order_relaxed)) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere on the file system raced the lookup; it is safe to retry.
      if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
      if (errno != ENOSYS) return -errno;
      openat2_missing.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return open_by_walk(dir, relative, flags, mode);
}

void force_open_beneath_walk(bool walk) { walk_forced.store(walk, std::memory_order_relaxed); }

std::expected<WorkspaceEntry, ToolError> open_workspace_parent(const fs::path& root,
                                                               std::string_view path,
                                                               bool create_parents) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto location = resolve_workspace_location(root, path);
    if (!location) return std::unexpected(std::move(location.error()));
    int error = 0;
    auto dir = open_root(location->root, error);
    if (!dir) {
      if (is_link_race(error)) continue;
      return std::unexpected(ToolError::io_errno(error));
    }
    const auto parts = components(location->relative);
    if (parts.empty()) return WorkspaceEntry{std::move(dir), "."};

    bool raced = false;
    for (std::size_t i = 0; i + 1 < parts.size() && !raced; ++i) {
      int fd = open_beneath(dir.get(), parts[i], O_PATH | O_DIRECTORY);
      if (fd == -ENOENT && create_parents) {
        const std::string name(parts[i]);
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(ToolError::io_errno(errno));
        }
        fd = open_beneath(dir.get(), parts[i], O_PATH | O_DIRECTORY);
      }
      if (fd < 0) {
        if (!is_link_race(-fd)) return std::unexpected(ToolError::io_errno(-fd));
        raced = true;
        break;
      }
      dir.reset(fd);
    }
    if (raced) continue;
    return WorkspaceEntry{std::move(dir), std::string(parts.back())};
  }
  return std::unexpected(ToolError::path_not_allowed(std::string(path)));
}

std::expected<support::UniqueFd, ToolError> open_workspace_file(const fs::path& root,
                                                                std::string_view path, int flags) {
  // Through the folder that write would create the file in, so every path write can create
  // the other tools can open, at any depth.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto entry = open_workspace_parent(root, path, /*create_parents=*/false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const int fd = open_beneath(entry->dir.get(), entry->name, flags);
    if (fd >= 0) return support::UniqueFd(fd);
    if (is_link_race(-fd)) continue;
    return std::unexpected(ToolError::io_errno(-fd));
  }
  return std::unexpected(ToolError::path_not_allowed(std::string(path)));
}

std::expected<WorkspaceFile, ToolError> open_workspace_regular(const fs::path& root,
                                                               std::string_view path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto entry = open_workspace_parent(root, path, /*create_parents=*/false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto fd = open_regular_at(entry->dir.get(), entry->name.c_str());
    if (fd) return WorkspaceFile{std::move(*entry), std::move(*fd)};
    if (is_link_race(fd.error().error)) continue;
    return std::unexpected(not_regular_error(fd.error(), path));
  }
  return std::unexpected(ToolError::path_not_allowed(std::string(path)));
}

ToolError not_regular_error(const NotRegular& why, std::string_view path) {
  if (why.error != 0) return ToolError::io_errno(why.error);
  std::string_view kind = "a file of unknown type";
  switch (why.type) {
    case S_IFDIR:
      return ToolError::io_errno(EISDIR);
    case S_IFIFO:
      kind = "a FIFO";
      break;
    case S_IFCHR:
      kind = "a character device";
      break;
    case S_IFBLK:
      kind = "a block device";
      break;
    case S_IFSOCK:
      kind = "a socket";
      break;
    default:
      break;
  }
  return ToolError::io(fmt::format("{} is {}, not a regular file", path, kind));
}

}  // namespace kavro::tools
