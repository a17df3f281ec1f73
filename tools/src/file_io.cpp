// Reading and atomically replacing files for the file tools.
#include "file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kavro/support/scope_exit.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::tools {
namespace {

std::atomic<unsigned> temp_counter{0};

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, ToolError> read_text_file(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ToolError::io_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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

std::expected<void, ToolError> replace_file(const std::filesystem::path& path,
                                            std::string_view content) {
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(ToolError::io_errno(EISDIR));

  const std::filesystem::path dir = path.parent_path();
  // Cut so the temporary name stays within the file system's name limit.
  const std::string base(support::cut_at_char_boundary(path.filename().native(), 128));
  std::filesystem::path temp;
  support::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = dir / fmt::format(".{}.{}-{}.tmp", base, ::getpid(), temp_counter.fetch_add(1));
    // 0666 here lets the file-creation mask decide a new file's mode, as a plain create would.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return std::unexpected(ToolError::io_errno(errno));
  }
  if (!fd) return std::unexpected(ToolError::io_errno(EEXIST));
  support::ScopeExit remove_temp([&] { ::unlink(temp.c_str()); });

  if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return std::unexpected(ToolError::io_errno(errno));
  }
  if (!write_fully(fd.get(), content) || ::fsync(fd.get()) != 0) {
    return std::unexpected(ToolError::io_errno(errno));
  }
  if (::close(fd.release()) != 0) return std::unexpected(ToolError::io_errno(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(ToolError::io_errno(errno));
  remove_temp.release();
  return {};
}

}  // namespace kavro::tools
