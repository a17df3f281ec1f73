// Logging for every subsystem: one spdlog logger per target name ("kavro_mcp::client",
// "kavro::agent", ...), all writing through one shared sink, each with the level that the
// process-wide filter gives its target. The front end configures the filter and destination once
// at start-up; until then the filter is "warn" and events go to standard error.
//
// Usage: one LogTarget per target, declared once where it is used, and events with a static
// message followed by their fields as name=value pairs:
//
//   constinit support::LogTarget kManagerLog("kavro_mcp::manager");
//   kManagerLog.info("connected MCP server server={} tools={}", name, count);
//
// The event's text is the program's own and written as it stands; each field is written with
// every control character escaped, line feeds and tabs included, so outside text in a field
// (a file name, a server's or the model's text) can neither start a line nor drive a terminal.
//
// Nothing is formatted unless the target's level lets the event through. Arguments are still
// evaluated, so a field that costs something to build goes in lazy_log_value (or the event
// behind `enabled`): the stream parsers log on every network chunk.
//
// Thread safety: a LogTarget and `logger` may be used from any thread; loggers are spdlog's
// thread-safe ones. `configure_logging` is meant for start-up, before other threads log.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavro/support/terminal_text.hpp"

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

// The logger of `target`, created on first use over the shared sink. Each call takes a lock:
// code that logs uses a LogTarget instead.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

namespace detail {

// A field as it is written into an event: formatted as its placeholder asks, then with every
// control character escaped, line feeds and tabs included. Fields carry outside text (a file
// name from a cloned repository, a server's or the model's text), and a line feed in one would
// start a line of the log that the program never wrote.
template <typename T>
struct EscapedLogField {
  const T& value;
};

// Numbers pass as they are; everything else, characters included, is escaped.
template <typename T>
[[nodiscard]] decltype(auto) log_field(const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return value;
  } else {
    return EscapedLogField<T>{value};
  }
}

// True when `text` is printable ASCII throughout and so needs no escaping: most fields.
[[nodiscard]] constexpr bool is_plain_log_text(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace detail

// A target's logger, looked up on first use and then kept, so an event costs one level check
// until it is written. Constant-initialised, so it can be a namespace-scope constant of the
// file or subsystem that logs under the target.
class LogTarget {
 public:
  explicit constexpr LogTarget(std::string_view target) : target_(target) {}
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] spdlog::logger& logger() const {
    spdlog::logger* found = logger_.load(std::memory_order_acquire);
    return found != nullptr ? *found : look_up();
  }
  // Whether an event of `level` would be written: for events whose fields are built in a loop.
  [[nodiscard]] bool enabled(spdlog::level::level_enum level) const {
    return logger().should_log(level);
  }

  // The event's text is `text` formatted with `args`, only when the level is enabled. `text` is
  // the program's own and kept as written; each of `args` is escaped (see EscapedLogField).
  // The placeholders were checked against `args` when this was compiled, so the text is
  // handed on unchecked with the fields wrapped.
  template <typename... Args>
  void log(spdlog::level::level_enum level, fmt::format_string<Args...> text,
           Args&&... args) const {
    spdlog::logger& target = logger();
    if (target.should_log(level)) {
      target.log(level, fmt::runtime(fmt::string_view(text)), detail::log_field(args)...);
    }
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> text, Args&&... args) const {
    log(spdlog::level::debug, text, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> text, Args&&... args) const {
    log(spdlog::level::info, text, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) const {
    log(spdlog::level::warn, text, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> text, Args&&... args) const {
    log(spdlog::level::err, text, std::forward<Args>(args)...);
  }

 private:
  spdlog::logger& look_up() const;

  std::string_view target_;
  mutable std::atomic<spdlog::logger*> logger_{nullptr};
};

// A log field built only when its event is written: `make` is called then, and its result
// formatted with "{}".
template <typename Make>
struct LazyLogValue {
  Make make;
};
template <typename Make>
[[nodiscard]] LazyLogValue<Make> lazy_log_value(Make make) {
  return LazyLogValue<Make>{std::move(make)};
}

// How an optional text appears as a log field: Some("text") (JSON-quoted) or None. Refers to
// `value`, and quotes it only when the event is written.
struct OptionalLogField {
  const std::optional<std::string>& value;
};
[[nodiscard]] inline OptionalLogField optional_log_field(const std::optional<std::string>& value) {
  return OptionalLogField{value};
}
[[nodiscard]] std::string optional_log_text(const std::optional<std::string>& value);

// Sends every logger, existing and future, to `sink` with levels from `filter`.
void configure_logging(const LogFilter& filter, spdlog::sink_ptr sink);

// The line layout of kavro's logs: UTC time, the level in five characters ("TRACE", "DEBUG",
// " INFO", " WARN", "ERROR", coloured when the sink colours), the target, then the message
// with its fields, control characters escaped as escape_control_chars does, on the console and
// in the log file alike. Line feeds and tabs pass here, as the event's own text may hold them;
// a LogTarget has already escaped those of the fields.
void apply_log_format(spdlog::sinks::sink& sink);

// A standard-error or standard-output sink that colours the level unless `NO_COLOR` is set to a
// non-empty value (whether or not the stream is a terminal).
[[nodiscard]] spdlog::sink_ptr console_log_sink(bool to_stdout);

}  // namespace kavro::support

template <typename Make>
struct fmt::formatter<kavro::support::LazyLogValue<Make>> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const kavro::support::LazyLogValue<Make>& value, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", value.make());
  }
};

template <>
struct fmt::formatter<kavro::support::OptionalLogField> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const kavro::support::OptionalLogField& field, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kavro::support::optional_log_text(field.value));
  }
};

// Formats the field with its placeholder's own format spec (checked by the event's
// format_string), then escapes what came out.
template <typename T>
struct fmt::formatter<kavro::support::detail::EscapedLogField<T>> {
  std::string_view spec;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto end = ctx.begin();
    while (end != ctx.end() && *end != '}') ++end;
    spec = std::string_view(ctx.begin(), static_cast<std::size_t>(end - ctx.begin()));
    return end;
  }

  template <typename Context>
  auto format(const kavro::support::detail::EscapedLogField<T>& field, Context& ctx) const {
    fmt::memory_buffer text;
    if (spec.empty()) {
      fmt::format_to(fmt::appender(text), "{}", field.value);
    } else {
      fmt::format_to(fmt::appender(text), fmt::runtime(fmt::format("{{:{}}}", spec)), field.value);
    }
    const std::string_view raw(text.data(), text.size());
    if (kavro::support::detail::is_plain_log_text(raw)) {
      return std::copy(raw.begin(), raw.end(), ctx.out());
    }
    const std::string escaped =
        kavro::support::escape_control_chars(raw, kavro::support::LineBreaks::kEscape);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};
