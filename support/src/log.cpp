// Shared sink, per-target loggers and the target-prefix filter behind kavro's logging.
#include "kavro/support/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kavro/support/json.hpp"
#include "kavro/support/terminal_text.hpp"

namespace kavro::support {
namespace {

// Matches case-insensitively, so "WARN" and "Warn" both give warn. "error" maps to spdlog's err,
// and no word here selects critical. Any other word makes the whole filter fail to parse.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Trims only spaces and tabs, so " net = debug " parses the same as "net=debug".
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level numbers in order, so critical prints as "ERROR" just as err does.
    // Every name is five characters wide, which keeps the messages aligned.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                  "ERROR", "ERROR", "  OFF"};
    const auto index = static_cast<std::size_t>(msg.level);
    // A level number past the table prints a placeholder instead of reading out of bounds.
    const std::string_view name = index < std::size(kNames) ? kNames[index] : "?????";
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The event's text with its fields. They carry outside text (a service's error body, a path,
// a hook's output), which must not drive the terminal the log is read on, whether it is written
// there now or shown later with `cat` of the log file.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // Printable ASCII, newline and tab are appended as they are, with no escaped copy built. Any
    // other byte, including every byte from 0x7f up, sends the whole text through
    // escape_control_chars.
    const bool plain = std::ranges::all_of(text, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\t';
    });
    if (plain) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    const std::string escaped = escape_control_chars(text);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

struct LogState {
  std::mutex mutex;
  // The loggers LogTargets point at: kept alive here, which outlives spdlog's registry, so an
  // event logged while the process exits still finds its logger.
  std::vector<std::shared_ptr<spdlog::logger>> targets;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Until configure_logging runs, every target logs warn and above.
  LogFilter filter = *LogFilter::parse("warn");
  // Tells whether shared_sink has a destination yet. Either ensure_destination or
  // configure_logging sets it.
  bool destination_set = false;
};

LogState& state() {
  static LogState instance;
  return instance;
}

// Before start-up configured anything: "warn" on standard error.
void ensure_destination(LogState& s) {
  // Only the first logger created before configuration installs the default stderr sink. A later
  // configure_logging replaces it.
  if (s.destination_set) return;
  s.shared_sink->set_sinks({console_log_sink(false)});
  s.destination_set = true;
}

}  // namespace

// Takes comma-separated pieces, each either a bare level that applies to every target or
// target=level. Empty pieces are skipped, so "warn,,net=debug" gives the two directives {"", warn}
// and {"net", debug}. Any malformed piece, or no directive at all, yields nullopt.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        filter.directives_.push_back({"", *level});
      } else {
        const std::string_view target = trim_ascii(piece.substr(0, eq));
        const auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

// Chooses the longest directive that is a plain string prefix of the target. With the filter
// above, "net.http" and even "network" get debug, and "db" gets warn. Without a bare-level
// directive, an unmatched target gets off.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // A later directive for the same target overrides an earlier one.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best ? best->level : spdlog::level::off;
}

void apply_log_format(spdlog::sinks::sink& sink) {
  // The time is taken in UTC to match the pattern's trailing Z. %^ and %$ bound the coloured span,
  // which is the level name. %n is the logger's name, and %~ is the escaped message.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %~");
  sink.set_formatter(std::move(formatter));
}

spdlog::sink_ptr console_log_sink(bool to_stdout) {
  // NO_COLOR set to any non-empty value turns colour off. Otherwise colour codes are always
  // written, even when the stream is not a terminal.
  const char* no_color = std::getenv("NO_COLOR");
  const auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never
                                                               : spdlog::color_mode::always;
  spdlog::sink_ptr sink;
  if (to_stdout) {
    sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  }
  apply_log_format(*sink);
  return sink;
}

// Returns the registered logger for the name, or creates one on the shared sink at the level the
// current filter gives. Holding the mutex keeps creation from interleaving with configure_logging.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  const std::string name(target);
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  ensure_destination(s);
  auto created = std::make_shared<spdlog::logger>(name, s.shared_sink);
  created->set_level(s.filter.level_for(target));
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Someone registered the name directly between our lookup and now: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

spdlog::logger& LogTarget::look_up() const {
  std::shared_ptr<spdlog::logger> found = support::logger(target_);
  spdlog::logger* raw = found.get();
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.targets.push_back(std::move(found));
  }
  logger_.store(raw, std::memory_order_release);
  return *raw;
}

// The value is quoted as a JSON string, so quotes and control characters inside it come out
// escaped. For example, a"b gives Some("a\"b").
std::string optional_log_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + json_dump(nlohmann::json(*value)) + ")";
}

// Swaps in the new filter and destination, then re-levels every registered logger and points it at
// the shared sink only. Loggers created before configuration follow the new settings, and later
// ones take their level from the new filter in logger().
void configure_logging(const LogFilter& filter, spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = filter;
  s.shared_sink->set_sinks({std::move(sink)});
  s.destination_set = true;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    existing->set_level(filter.level_for(existing->name()));
    existing->sinks().assign(1, s.shared_sink);
  });
}

}  // namespace kavro::support
