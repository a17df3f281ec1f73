// The one way kavro turns JSON text into a value and a value into text.
//
// Reading: every JSON text from outside (a model's tool-call arguments, stored tool calls, MCP
// lines) goes through parse_json, which refuses values nested deeper than kMaxJsonDepth.
// nlohmann parses without recursion, but copying, comparing and dumping a value recurse once
// per level, so an unbounded value from a model or a server would overflow the stack later, far
// from where it came in. Values kavro builds itself wrap such values a few levels at most.
//
// Writing: compact, keys in ascending order (nlohmann::json keeps them sorted), invalid UTF-8
// replaced rather than thrown on.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kavro::support {

// Deepest nesting of arrays and objects accepted from outside; far beyond any real tool
// arguments, schema or MCP message.
inline constexpr int kMaxJsonDepth = 128;

// Parses `text` as exactly one JSON value (white space around it allowed). `watch`, when given,
// sees every parse event as with nlohmann::json::parse and must return true. Error: nlohmann's
// text (with its "[json.exception...]" prefix), or "JSON nested deeper than 128 levels".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(
    std::string_view text, const nlohmann::json::parser_callback_t& watch = nullptr);

[[nodiscard]] inline std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kavro::support
