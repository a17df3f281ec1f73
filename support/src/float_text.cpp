// Shortest round-trip digits written out without an exponent.
#include "kavro/support/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kavro::support {
namespace {

// std::to_chars in fixed form prints a large value's exact binary digits (1e20f as
// 100000002004087734272); the shortest digits of the scientific form, padded with zeros,
// are what reads back to the same value and what a person expects.
template <typename F>
std::string shortest_fixed(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = 0.d0d1d2... * 10^point
  const long point = static_cast<long>(exponent) + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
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
