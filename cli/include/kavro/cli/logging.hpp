// Start-up of logging: which events pass (the filter), where they go (standard error, the debug
// log file, or standard output when that file cannot be opened) and whether lines are coloured.
// Every subsystem logs through a kavro::support::LogTarget; this only configures it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavro::cli {

inline constexpr std::string_view kDefaultLogFilter = "warn";
inline constexpr std::string_view kVerboseLogFilter =
    "kavro=info,kavro_llm=debug,kavro_agent=debug,kavro_tools=debug";
// The standard filter variable: when set to a valid filter it overrides the filter of either
// mode (never the destination).
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// Installs logging for the process, once, right after the command line is parsed. With
// `verbose` the log is appended to the debug log file (its path announced on standard error).
void init_logging(bool verbose);

// The same with the log file path given (tests).
void init_logging(bool verbose, const std::filesystem::path& log_path);

// While the full-screen interface owns the terminal, log lines meant for the console would be
// drawn over its frame: `true` holds them back (up to 1 MiB), `false` writes what was held, in
// order, and lets later lines through. The debug log file is never held.
void hold_console_log(bool held);

}  // namespace kavro::cli
