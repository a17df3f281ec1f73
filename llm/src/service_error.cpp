// Only a failing stream comes here, so a DOM parse of the small member costs nothing that
// matters, and it tolerates whatever shape a compatible server chose.
#include "service_error.hpp"

#include <nlohmann/json.hpp>

#include "kavro/support/json.hpp"

namespace kavro::llm {
namespace {

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> describe_service_error(std::string_view error_json) {
  const nlohmann::json error = nlohmann::json::parse(error_json, nullptr, false);
  if (error.is_discarded() || error.is_null()) return std::nullopt;
  if (error.is_string()) {
    std::string text = error.get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (error.is_object()) {
    const std::string type = string_member(error, "type");
    const std::string message = string_member(error, "message");
    if (!type.empty() && !message.empty()) return type + ": " + message;
    if (!type.empty()) return type;
    if (!message.empty()) return message;
  }
  return support::json_dump(error);
}

}  // namespace kavro::llm
