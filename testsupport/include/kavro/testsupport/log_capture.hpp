// The log lines a test causes: every event the filter lets through goes to a string for the life
// of the object, and logging is switched off again afterwards, so no test's lines leak into the
// next one's.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/support/log.hpp"

namespace kavro::testsupport {

class LogCapture {
 public:
  // `filter` in the log filter's own form, e.g. "kavro_config=warn".
  explicit LogCapture(std::string_view filter) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %n %v");
    support::configure_logging(*support::LogFilter::parse(filter), sink);
  }
  ~LogCapture() { silence(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::string text() const { return out_.str(); }
  // The captured lines that contain `needle`.
  [[nodiscard]] std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  static void silence() {
    support::configure_logging(*support::LogFilter::parse("off"),
                               std::make_shared<spdlog::sinks::null_sink_mt>());
  }

 private:
  std::ostringstream out_;
};

}  // namespace kavro::testsupport
