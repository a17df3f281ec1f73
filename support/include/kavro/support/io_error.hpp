// One place that renders operating-system errors, so every message formats them alike:
// "{system text} (os error {n})".
#pragma once

#include <string>
#include <system_error>

namespace kavro::support {

[[nodiscard]] std::string os_error_text(int errnum);
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace kavro::support
