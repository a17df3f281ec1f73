// Whole-file reads with the system's error text.
#include "file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kavro/support/io_error.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config {

// The file is read in 64 KiB chunks until read returns 0, and reads interrupted by a signal
// (EINTR) are retried. ScopeExit closes the descriptor on every return, and O_CLOEXEC keeps it out
// of spawned children. The UTF-8 check runs on the whole content and yields kNotUtf8Text rather
// than system text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::os_error_text(errno));
  support::ScopeExit close_fd([fd] { ::close(fd); });
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!support::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8Text));
  return text;
}

}  // namespace kavro::config
