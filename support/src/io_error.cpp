// strerror_r in its GNU form; the number is appended so messages stay greppable.
#include "kavro/support/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kavro::support {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace kavro::support
