// Logging for every subsystem: one spdlog logger per target name ("kavro_mcp::client",
// "kavro::agent", ...), all writing through one shared sink, each with the level that the
// process-wide filter gives its target. The front end configures the filter and destination once
// at start-up; until then the filter is "warn" and events go to standard error.
//
// Usage:  kavro::support::logger("kavro_mcp::manager")->info("connected MCP server server={}", n);
//
// Thread safety: `logger` may be called from any thread; loggers are spdlog's thread-safe ones.
// `configure_logging` is meant for start-up, before other threads log.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::support {

// A log filter: comma-separated directives, each "target=level" (every target that begins with
// that text; the longest matching target decides) or a bare level (every target). Targets no
// directive matches are off. Levels: trace, debug, info, warn, error, off (any case).
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty for a bare level
    spdlog::level::level_enum level;
  };

  // nullopt when the text is not a valid filter (also when it holds no directive at all).
  [[nodiscard]] static std::optional<LogFilter> parse(std::string_view text);

  // The least severe level kept for `target`, or `off`.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;

  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The logger of `target`, created on first use over the shared sink.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// How an optional text appears as a log field: Some("text") (JSON-quoted) or None.
[[nodiscard]] inline std::string optional_log_field(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" +
         nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ")";
}

// Sends every logger, existing and future, to `sink` with levels from `filter`.
void configure_logging(const LogFilter& filter, spdlog::sink_ptr sink);

// The line layout of kavro's logs: UTC time, the level in five characters ("TRACE", "DEBUG",
// " INFO", " WARN", "ERROR", coloured when the sink colours), the target, then the message.
void apply_log_format(spdlog::sinks::sink& sink);

// A standard-error or standard-output sink that colours the level unless `NO_COLOR` is set to a
// non-empty value (whether or not the stream is a terminal).
[[nodiscard]] spdlog::sink_ptr console_log_sink(bool to_stdout);

}  // namespace kavro::support
