// How optional values appear in log events: Some("text") or None.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kavro/support/json.hpp"

namespace kavro::llm {

inline std::string optional_field(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + support::json_dump(nlohmann::json(*value)) + ")";
}

}  // namespace kavro::llm
