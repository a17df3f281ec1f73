// Reading files, and replacing them atomically where that loses nothing.
#include "file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "kavro/support/io_calls.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::tools {
namespace {

std::atomic<unsigned> temp_counter{0};

// The bytes of the regular file `name` when it is still the file `expected` describes; nullopt
// when it cannot be read (a file kavro may write but not read) or was swapped meanwhile.
std::optional<std::string> read_back(int dir, const std::string& name,
                                     const struct stat& expected) {
  support::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The whole of `text` as the content of the regular file behind `fd`, on disk when it returns.
std::expected<void, int> put_content(int fd, std::string_view text) {
  if (auto written = support::write_all_at(fd, text, 0); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return std::unexpected(errno);
  if (support::sync_file(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_in_place(int dir, const std::string& name,
                                        std::string_view content) {
  // O_NONBLOCK: a named pipe without a reader fails at once instead of hanging the turn.
  // No O_TRUNC: the old content stays until the new one is in.
  support::UniqueFd fd(support::open_file_at(
      dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a device takes the text as a stream.
    if (auto written = support::write_all(fd.get(), content); !written) return written;
  } else {
    // Overwritten in place, a file that fails half-way (a full or failing disk) would hold
    // neither text: the old one is put back, and the failure reported.
    const std::optional<std::string> old = read_back(dir, name, st);
    if (auto written = put_content(fd.get(), content); !written) {
      if (old) (void)put_content(fd.get(), *old);
      return written;
    }
  }
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<std::string, ToolError> read_text_fd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ToolError::io_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!support::is_valid_utf8(text)) {
    return std::unexpected(ToolError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<void, int> write_file_at(int dir, const std::string& name, std::string_view content) {
  struct stat existing {};
  const bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errno);
  if (exists && S_ISLNK(existing.st_mode)) return std::unexpected(ELOOP);
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(EISDIR);
  if (exists && (!S_ISREG(existing.st_mode) || existing.st_nlink != 1)) {
    return write_in_place(dir, name, content);
  }

  // Cut so the temporary name stays within the file system's name limit.
  const std::string base(support::cut_at_char_boundary(name, 128));
  std::string temp;
  support::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", base, ::getpid(), temp_counter.fetch_add(1));
    // 0666 here lets the file-creation mask decide a new file's mode, as a plain create would.
    fd.reset(support::open_file_at(dir, temp.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd || errno == EEXIST) continue;
    // A folder kavro may not write to can still hold a file it may write.
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(dir, name, content);
    return std::unexpected(errno);
  }
  if (!fd) return std::unexpected(EEXIST);
  support::ScopeExit remove_temp([&] { ::unlinkat(dir, temp.c_str(), 0); });

  if (exists) {
    struct stat created {};
    if (::fstat(fd.get(), &created) != 0) return std::unexpected(errno);
    // The new file would belong to kavro's user and group: keep another owner's file theirs.
    if (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) {
      fd.reset();
      ::unlinkat(dir, temp.c_str(), 0);
      remove_temp.release();
      return write_in_place(dir, name, content);
    }
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return std::unexpected(errno);
  }
  if (auto written = support::write_all(fd.get(), content); !written) return written;
  if (support::sync_file(fd.get()) != 0) return std::unexpected(errno);
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return std::unexpected(errno);
  remove_temp.release();
  return {};
}

}  // namespace kavro::tools
