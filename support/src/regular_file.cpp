// The checks that make a read safe are made on the descriptor, not on the name: a name checked
// and then opened again can lead somewhere else in between.
#include "kavro/support/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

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
    }
    return "unknown file refusal";
  }
};

std::unexpected<std::error_code> os_error(int errnum) {
  return std::unexpected(std::error_code(errnum, std::system_category()));
}

// The path the kernel has for an open descriptor. Without /proc, the name resolved now stands
// in: the descriptor's file was reached through it a moment ago.
std::expected<fs::path, std::error_code> opened_path(int fd, const fs::path& name) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n > 0 && static_cast<std::size_t>(n) < buf.size() && buf[0] == '/') {
    return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(name, ec);
  if (ec) return std::unexpected(ec);
  return resolved;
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

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path,
                                                              const fs::path* inside) {
  // Look before opening, so a device is never opened at all; the fstat after the open is what
  // makes the check hold against a swap in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileRefusal::kNotRegular));
  auto fd = open_regular_at(AT_FDCWD, path.c_str(), /*follow_link=*/true, &st);
  if (!fd) {
    if (fd.error().error != 0) return os_error(fd.error().error);
    if (fd.error().type == S_IFDIR) return os_error(EISDIR);
    return std::unexpected(make_error_code(FileRefusal::kNotRegular));
  }
  if (inside != nullptr) {
    std::error_code ec;
    const fs::path folder = fs::canonical(*inside, ec);
    if (ec) return std::unexpected(ec);
    auto opened = opened_path(fd->get(), path);
    if (!opened) return std::unexpected(opened.error());
    if (!path_is_within(*opened, folder)) {
      return std::unexpected(make_error_code(FileRefusal::kOutsideRoot));
    }
  }
  // The size is only a hint: /proc files say 0 and never end, and a file may grow meanwhile.
  std::string text;
  if (st.st_size > 0) {
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxTextFileBytes));
  }
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxTextFileBytes) {
      return std::unexpected(make_error_code(FileRefusal::kTooLarge));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace kavro::support
