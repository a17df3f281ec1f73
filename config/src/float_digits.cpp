// Expands the scientific shortest form into plain digits.
#include "float_digits.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kavro::config::detail {
namespace {

// The value is taken in its shortest scientific form and the point is moved. 1e20f prints "1e+20",
// giving digits "1" and point 21, so twenty zeros follow. 1.5e-3 prints "1.5e-03", giving digits
// "15" and point -2, so the result is "0.0015". Zero gives "0" and negative zero gives "-0".
template <typename F>
std::string expand(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // On a conversion error the text is "0".
  if (ec != std::errc{}) return "0";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading '+', so it is dropped from exponents such as "+20".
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

}  // namespace

std::string shortest_fixed(float value) { return expand(value); }
std::string shortest_fixed(double value) { return expand(value); }

// Non-finite values are handled first because shortest_fixed covers only finite ones. NaN is
// spelled "NaN" here but "nan" in toml_float.
std::string float_display(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest_fixed(value);
}

// Whole numbers get ".0" so the text reads back as a TOML float: 2.0 gives "2.0", not "2".
std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = shortest_fixed(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace kavro::config::detail
