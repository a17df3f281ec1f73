// Shortest round-trip digits written out without an exponent. std::to_chars in fixed form
// prints a large value's exact binary digits (1e20f as 100000002004087734272); here the
// shortest digits are padded with zeros instead (100000000000000000000).
#pragma once

#include <string>

namespace kavro::config::detail {

// Finite values only: "1e20" -> "100000000000000000000", "0.85" -> "0.85", "2" -> "2".
[[nodiscard]] std::string shortest_fixed(float value);
[[nodiscard]] std::string shortest_fixed(double value);

// Display form of a threshold: shortest_fixed, with "NaN", "inf", "-inf".
[[nodiscard]] std::string float_display(float value);
// TOML form: shortest_fixed with ".0" for whole numbers, and "nan", "inf", "-inf".
[[nodiscard]] std::string toml_float(double value);

}  // namespace kavro::config::detail
