// A cloned repository decides what its files are: its instructions, rules and skills may be
// links to the user's keys or to /proc/self/environ, or endless. These files go to the model
// without any tool call or approval, so each one is read only when it resolves inside the
// project and is not larger than support::kMaxTextFileBytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::config {

// The whole text of `file` when it is a regular file (links followed, but only to a file under
// `project_root`, and into no .git folder there) of at most support::kMaxTextFileBytes holding
// valid UTF-8; otherwise none. A file left out for its size or for where its link leads is
// named in a WARN log line (`what` says what it is, e.g. "project instructions"); other
// failures stay silent, as a missing file does. Runs on the caller's thread.
[[nodiscard]] std::optional<std::string> read_project_text(
    const std::filesystem::path& file, const std::filesystem::path& project_root,
    std::string_view what);

// Logs the WARN line of read_project_text for `error` when it is a refusal for the size or for
// where the link leads, once per process for the same file and reason (the hooks file is read
// at every turn, skills at every discovery); any other error logs nothing. Thread-safe.
void warn_if_refused(const std::filesystem::path& file, const std::error_code& error,
                     std::string_view what);

// Logs the one WARN line for the project instruction files left out because their text would
// pass `bound_bytes` in total: `first` is the first file left out, `count` how many were. Once
// per process for the same first file. Thread-safe.
void warn_left_out_over_total(const std::filesystem::path& first, std::size_t count,
                              std::size_t bound_bytes);

}  // namespace kavro::config
