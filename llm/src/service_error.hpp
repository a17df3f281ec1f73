// The error a service reports inside a successful stream, as one line for the error that ends
// the answer. Both wire styles carry an "error" member for it: an object with "type" and
// "message" (some compatible servers send a plain string instead).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::llm {

// `error_json` is the JSON text of the "error" member. Gives "{type}: {message}", or whichever
// of the two is there, or the string itself; for any other shape the compact JSON text. None
// for null or an empty text. Never fails.
[[nodiscard]] std::optional<std::string> describe_service_error(std::string_view error_json);

}  // namespace kavro::llm
