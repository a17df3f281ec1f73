// Checked writes to the standard streams.
#include "kavro/cli/output.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "kavro/support/io_error.hpp"

namespace kavro::cli {
namespace {

// errno is read here, so nothing may change it between the failing call and this one.
Status failed(std::string_view stream) {
  return std::unexpected(support::Error(
      fmt::format("failed printing to {}: {}", stream, support::os_error_text(errno))));
}

Status write_to(std::FILE* file, std::string_view stream, std::string_view text) {
  // Cleared first so an old errno is not reported if the write fails without setting it.
  errno = 0;
  // A short write and a set error flag both count; clearerr resets the flag so later writes are
  // not blamed for this one.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::ferror(file)) {
    std::clearerr(file);
    return failed(stream);
  }
  return {};
}

}  // namespace

Status print_out(std::string_view text) { return write_to(stdout, "stdout", text); }

Status print_err(std::string_view text) { return write_to(stderr, "stderr", text); }

Status flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    std::clearerr(stdout);
    return failed("stdout");
  }
  return {};
}

}  // namespace kavro::cli
