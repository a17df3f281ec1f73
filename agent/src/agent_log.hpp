// Structured log events of the agent: a static message plus named fields, one logger per
// target. The line is put together only when the target's level is enabled, but the field
// values are built by the caller before the call: where they cost more than a few short
// strings, the caller checks log_enabled first.
#pragma once

#include <spdlog/spdlog.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kavro/support/log.hpp"

namespace kavro::agent {

inline constexpr std::string_view kLoopTarget = "kavro_agent::loop_";
inline constexpr std::string_view kCompactTarget = "kavro_agent::compact";
inline constexpr std::string_view kToolArgsTarget = "kavro_agent::tool_args";

using LogFields = std::initializer_list<std::pair<std::string_view, std::string>>;

inline bool log_enabled(std::string_view target, spdlog::level::level_enum level) {
  return support::logger(target)->should_log(level);
}

inline void log_event(std::string_view target, spdlog::level::level_enum level,
                      std::string_view message, LogFields fields) {
  auto logger = support::logger(target);
  if (!logger->should_log(level)) return;
  std::string line(message);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  logger->log(level, "{}", line);
}

inline void log_warn(std::string_view target, std::string_view message, LogFields fields) {
  log_event(target, spdlog::level::warn, message, fields);
}

}  // namespace kavro::agent
