// KAVRO_ environment variables as a layer of the value tree.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/config/value.hpp"

namespace kavro::config {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The process environment in the order the system lists it (raw bytes).
[[nodiscard]] EnvVars process_environment();

// One variable value read by the value grammar: booleans, decimal floats (holding a "."),
// decimal integers, [lists], {key = value tables}, "quoted texts", else plain text. A value
// that does not read completely as one form is kept whole as text.
[[nodiscard]] Value parse_env_value(std::string_view text, const SourcePtr& source);

// The key path of a variable name, or an empty vector when the variable is not ours.
[[nodiscard]] std::vector<std::string> env_key_path(std::string_view name);

// Every KAVRO_ variable merged into one table, later variables winning.
[[nodiscard]] Value environment_layer(const EnvVars& vars);

}  // namespace kavro::config
