// The tool-call list as the messages table stores it: a compact JSON array of objects with
// the keys "id", "name", "arguments" in that order. Reading is stricter about the three
// fields than a plain JSON parse (a missing or repeated field is an error) and also accepts
// the array form [id, name, arguments].
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/session/session.hpp"

namespace kavro::session {

// Appends the JSON text of `calls` to `out` (cleared first). Invalid UTF-8 is replaced.
void write_tool_calls_json(const std::vector<ToolCallRecord>& calls, std::string& out);

// The records, or a description of what is wrong with the text.
[[nodiscard]] std::expected<std::vector<ToolCallRecord>, std::string> parse_tool_calls_json(
    std::string_view text);

}  // namespace kavro::session
