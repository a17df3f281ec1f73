// std::to_chars in fixed form without a precision gives the shortest round-trip digits.
#include "kavro/support/float_text.hpp"

#include <charconv>
#include <cmath>

namespace kavro::support {
namespace {

template <typename F>
std::string shortest_fixed(F value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";
  return std::string(buf, end);
}

template <typename F>
std::string display(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest_fixed(value);
}

template <typename F>
std::string toml(F value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = shortest_fixed(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_float_display(float value) { return display(value); }
std::string format_float_display(double value) { return display(value); }
std::string format_toml_float(float value) { return toml(value); }
std::string format_toml_float(double value) { return toml(value); }

}  // namespace kavro::support
