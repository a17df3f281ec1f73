// The log filter grammar, longest-prefix matching, and loggers following a later configuration.
#include "kavro/support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

// A log field whose formatting is seen from outside.
struct CountedField {
  int* formatted;
};

template <>
struct fmt::formatter<CountedField> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const CountedField& field, Context& ctx) const {
    ++*field.formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace kavro::support {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

TEST(LogFilter, ParsesValidAndRejectsInvalidText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"warn", true},
      {"DEBUG", true},
      {"kavro=info,kavro_llm=debug,kavro_agent=debug,kavro_tools=debug", true},
      {" info , kavro_mcp::client = trace ", true},
      {"off", true},
      {"info,", true},
      {"", false},
      {" , ", false},
      {"verbose", false},
      {"kavro", false},
      {"=debug", false},
      {"kavro=", false},
      {"kavro=loud", false},
      {"info,kavro=nope", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.text).has_value(), c.valid) << "'" << c.text << "'";
  }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  const auto verbose =
      *LogFilter::parse("kavro=info,kavro_llm=debug,kavro_agent=debug,kavro_tools=debug");
  struct Case {
    const char* target;
    level_enum level;
  };
  const Case cases[] = {
      {"kavro::agent", lv::info},
      {"kavro_mcp::manager", lv::info},  // plain text prefix: "kavro" matches "kavro_mcp"
      {"kavro_mcp::client", lv::info},
      {"kavro_llm::provider::openai", lv::debug},
      {"kavro_agent::loop_", lv::debug},
      {"kavro_tools", lv::debug},
      {"hyper::client", lv::off},
      {"", lv::off},
  };
  for (const auto& c : cases) EXPECT_EQ(verbose.level_for(c.target), c.level) << c.target;

  const auto mixed = *LogFilter::parse("error,kavro_mcp=trace,kavro_mcp::client=off");
  EXPECT_EQ(mixed.level_for("anything"), lv::err);
  EXPECT_EQ(mixed.level_for("kavro_mcp::manager"), lv::trace);
  EXPECT_EQ(mixed.level_for("kavro_mcp::client"), lv::off);
}

TEST(Logging, LoggersFollowTheConfiguredFilterAndSink) {
  // Created before configuration, like a logger a library makes at load time.
  auto early = logger("kavro_test::early");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  apply_log_format(*sink);
  configure_logging(*LogFilter::parse("warn,kavro_test::late=debug"), sink);

  early->info("hidden");
  early->warn("shown early key={}", 1);
  auto late = logger("kavro_test::late");
  EXPECT_EQ(late, logger("kavro_test::late"));
  late->debug("shown late");
  late->trace("hidden");

  const std::string text = out.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kavro_test::early: shown early key=1\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG kavro_test::late: shown late\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// Fields carry outside text; a log line read on a terminal (or `cat` of the log file) must not
// drive it. Written through a bare logger, line feeds and tabs pass, as in every other escaped
// text; a LogTarget escapes those of its fields too (below).
TEST(Logging, ControlCharactersInEventsAreEscaped) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  apply_log_format(*sink);
  configure_logging(*LogFilter::parse("warn"), sink);
  auto target = logger("kavro_test::escaped");
  target->warn("body={} plain={}", "\x1b]52;c;aGk=\x07 \x1b[2J\r\x7f\xc2\x9b\xff\n\tnext", "ok");
  const std::string text = out.str();
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kavro_test::escaped: )"
      R"(body=\\u001b\]52;c;aGk=\\u0007 \\u001b\[2J\\u000d\\u007f\\u009b\xEF\xBF\xBD\n\tnext plain=ok\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

constinit LogTarget kEarlyTarget("kavro_test::target");

// Events of a disabled level cost a level check: no field is formatted or built, lazy or not.
TEST(Logging, TargetBuildsFieldsOnlyForEventsItWrites) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %n: %v");
  // The target is looked up before and used after the configuration, as at start-up.
  EXPECT_FALSE(kEarlyTarget.enabled(lv::debug));
  configure_logging(*LogFilter::parse("debug,kavro_test::target=info"), sink);
  EXPECT_EQ(&kEarlyTarget.logger(), logger("kavro_test::target").get());

  int formatted = 0;
  int built = 0;
  const auto lazy = [&] {
    ++built;
    return std::string("lazy");
  };
  const std::optional<std::string> some = "a \"b\"";
  const std::optional<std::string> none;
  kEarlyTarget.debug("hidden a={} b={} c={}", CountedField{&formatted}, lazy_log_value(lazy),
                     optional_log_field(some));
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(kEarlyTarget.enabled(lv::debug));
  EXPECT_TRUE(kEarlyTarget.enabled(lv::info));

  kEarlyTarget.info("shown a={} b={} c={} d={}", CountedField{&formatted}, lazy_log_value(lazy),
                    optional_log_field(some), optional_log_field(none));
  kEarlyTarget.error("no fields");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(out.str(),
            "info kavro_test::target: shown a=counted b=lazy c=Some(\"a \\\"b\\\"\") d=None\n"
            "error kavro_test::target: no fields\n");
}

constinit LogTarget kFieldTarget("kavro_test::fields");

// A field's line feed would start a line of its own: a file name from a cloned repository
// could write one that looks like the program's. Only the event's own text keeps its breaks.
TEST(Logging, TargetFieldsCannotStartALine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  apply_log_format(*sink);
  configure_logging(*LogFilter::parse("warn"), sink);
  const std::string forged = "x.md\n2026-01-01T00:00:00.000000Z ERROR kavro::agent: forged\t!";
  kFieldTarget.warn("file left out path={} reason={}", forged, std::string_view("r\r\n"));
  kFieldTarget.warn("char={} count={} wide={:>6} lazy={} own\tbreak\nend", '\n', 7, "\t",
                    lazy_log_value([] { return std::string("a\nb"); }));
  const std::string text = out.str();
  const std::regex lines(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kavro_test::fields: file left out )"
      R"(path=x\.md\\u000a2026-01-01T00:00:00\.000000Z ERROR kavro::agent: forged\\u0009! )"
      R"(reason=r\\u000d\\u000a\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kavro_test::fields: )"
      R"(char=\\u000a count=7 wide=     \\u0009 lazy=a\\u000ab own\tbreak\nend\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

}  // namespace
}  // namespace kavro::support
