// Writing the program's output. kavro ignores SIGPIPE, so a reader that went away shows up here
// as a failed write, reported as "failed printing to {stdout|stderr}: {system error}" instead of
// killing the process silently.
#pragma once

#include <cstdio>
#include <expected>
#include <string_view>

#include "kavro/support/error_chain.hpp"

namespace kavro::cli {

using Status = std::expected<void, support::Error>;

// Writes through the stream's buffer (standard output is line-buffered, standard error is not).
[[nodiscard]] Status print_out(std::string_view text);
[[nodiscard]] Status print_err(std::string_view text);
// Pushes out what standard output still buffers.
[[nodiscard]] Status flush_out();

}  // namespace kavro::cli
