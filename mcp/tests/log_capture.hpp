// Captures kavro's log events in memory as "LEVEL target message" lines, so tests can check
// which events a path produced.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/support/log.hpp"

namespace kavro::mcp::testing {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(spdlog::level::to_string_view(msg.level).data(),
                     spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Sends every target at every level to a fresh capture sink.
inline std::shared_ptr<CaptureSink> capture_logs() {
  auto sink = std::make_shared<CaptureSink>();
  support::configure_logging(*support::LogFilter::parse("trace"), sink);
  return sink;
}

// Lines that start with `prefix` ("warn kavro_mcp::manager failed to connect").
inline std::vector<std::string> lines_starting(CaptureSink& sink, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : sink.lines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace kavro::mcp::testing
