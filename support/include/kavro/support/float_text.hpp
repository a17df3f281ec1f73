// Texts of floating-point values: the shortest digits that read back to the same value,
// never in exponent form.
#pragma once

#include <string>

namespace kavro::support {

// Display form: "0.2", "1", "100000000000000000000", "-0", "inf", "-inf", "NaN".
[[nodiscard]] std::string format_float_display(float value);
[[nodiscard]] std::string format_float_display(double value);

// TOML form: like the display form but always with a fraction ("1.0"), and "inf", "-inf",
// "nan" for the special values.
[[nodiscard]] std::string format_toml_float(float value);
[[nodiscard]] std::string format_toml_float(double value);

}  // namespace kavro::support
