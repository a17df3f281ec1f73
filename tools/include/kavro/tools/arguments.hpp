// Reading tool arguments the same way in every tool: a non-object has no keys, a text counts
// only when it is a JSON string, an integer only when it is a non-negative JSON integer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::tools {

[[nodiscard]] std::optional<std::string> string_arg(const nlohmann::json& args,
                                                    std::string_view key);
[[nodiscard]] std::optional<std::uint64_t> uint_arg(const nlohmann::json& args,
                                                    std::string_view key);
[[nodiscard]] std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key);

}  // namespace kavro::tools
