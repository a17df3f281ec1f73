// Helpers shared by the fuzz targets: quiet logging, and cutting one input into the pieces a
// target needs (a selector byte, chunk sizes, texts separated by a marker).
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "kavro/support/log.hpp"

namespace kavro::fuzz {

// Warnings about malformed input are expected by the thousand; writing them would only slow
// the run down.
inline void quiet_logging() {
  static const bool done = [] {
    support::configure_logging(*support::LogFilter::parse("off"),
                               std::make_shared<spdlog::sinks::null_sink_mt>());
    return true;
  }();
  (void)done;
}

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next `marker` (consumed), or everything left.
  std::string_view until(std::string_view marker) {
    const auto at = rest_.find(marker);
    if (at == std::string_view::npos) return std::exchange(rest_, {});
    const std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at + marker.size());
    return piece;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace kavro::fuzz
