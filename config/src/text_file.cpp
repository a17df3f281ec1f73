// Plain POSIX calls rather than iostreams: the callers need the errno of a failed open, write
// or rename, and the atomic replace needs fsync and fchmod. Opens, writes and flushes for
// writing go through support's I/O seam, so tests can fail them.
#include "text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "kavro/support/io_calls.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config::detail {
namespace {

namespace fs = std::filesystem;
using support::UniqueFd;

std::unexpected<std::error_code> os_error(int errnum) {
  return std::unexpected(std::error_code(errnum, std::system_category()));
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  if (auto written = support::write_all(fd, text); !written) return os_error(written.error());
  return {};
}

// The file a chain of symbolic links ends at (which need not exist yet).
std::expected<fs::path, std::error_code> follow_links(fs::path path) {
  constexpr int kMaxHops = 40;  // the kernel's own limit for one lookup
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(status)) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return os_error(ELOOP);
}

// What the end of the link chain is now: nothing yet (nullopt), or a regular file with its
// permission bits. Anything else is refused: renaming over a FIFO or a device node would
// destroy it (a configuration file linked to /dev/null would take /dev/null with it), and the
// text would be stored nowhere anyone reads it. A link here means the chain changed since it
// was followed. A status that cannot be read counts as nothing there: creating the new file
// beside it then fails with the reason.
std::expected<std::optional<mode_t>, std::error_code> regular_or_missing(const fs::path& end) {
  struct stat st {};
  if (::lstat(end.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  return std::unexpected(support::make_error_code(support::FileRefusal::kNotRegular));
}

// A new, exclusively created file beside `target`.
std::expected<std::pair<UniqueFd, fs::path>, std::error_code> create_temp_beside(
    const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path temp =
        dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++) + "-" + std::to_string(stamp % 1000000));
    const int fd = support::open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{UniqueFd(fd), temp};
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

}  // namespace

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

std::string read_error_text(std::error_code error) {
  if (error == std::errc::illegal_byte_sequence) return "the file is not valid UTF-8";
  return support::os_error_text(error);
}

std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path,
                                                           const support::FileScope& scope) {
  auto text = support::read_regular_file(path, scope);
  if (!text) return std::unexpected(text.error());
  if (!support::is_valid_utf8(*text)) return os_error(EILSEQ);
  return text;
}

std::expected<void, std::error_code> replace_file_atomically(const fs::path& path,
                                                             std::string_view text) {
  const auto target = follow_links(path);
  if (!target) return std::unexpected(target.error());
  const auto existing = regular_or_missing(*target);
  if (!existing) return std::unexpected(existing.error());
  auto temp = create_temp_beside(*target);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_path] = *temp;
  const auto fail = [&](std::error_code error) {
    fd.reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(error);
  };
  const auto fail_errno = [&](int errnum) {
    return fail(std::error_code(errnum, std::system_category()));
  };
  if (*existing && ::fchmod(fd.get(), **existing) != 0) return fail_errno(errno);
  if (auto r = write_all(fd.get(), text); !r) return fail(r.error());
  if (support::sync_file(fd.get()) != 0) return fail_errno(errno);
  if (::close(fd.release()) != 0) return fail_errno(errno);
  // Looked at again just before the rename, since writing and flushing take a while; what is
  // left between this and the rename is a swap by someone who can write that folder, and so
  // could replace the file anyway.
  if (auto now = regular_or_missing(*target); !now) return fail(now.error());
  if (::rename(temp_path.c_str(), target->c_str()) != 0) return fail_errno(errno);
  // Make the rename itself durable; the new content is in place whatever this gives.
  const fs::path dir = target->has_parent_path() ? target->parent_path() : fs::path(".");
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    ::fsync(dir_fd.get());
  }
  return {};
}

}  // namespace kavro::config::detail
