// The one way kavro turns a JSON value into text: compact, keys in ascending order
// (nlohmann::json keeps them sorted), invalid UTF-8 replaced rather than thrown on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavro::support {

[[nodiscard]] inline std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kavro::support
