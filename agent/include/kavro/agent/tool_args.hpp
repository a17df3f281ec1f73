// Repairs file-tool calls that arrive without a "path" although the file is named in the
// answer text, and shortens long values for log events.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::agent {

// For "read", "edit" and "write" calls whose arguments lack a string "path", infers one
// from `assistant_text`; the result then holds only "path". Everything else is returned
// unchanged. Logs a WARN event (target kavro_agent::tool_args) when it repairs.
[[nodiscard]] nlohmann::json repair_tool_arguments(std::string_view tool_name,
                                                   std::string_view assistant_text,
                                                   nlohmann::json arguments);

// The first path-like word of `text`: the first backtick pair, else words ending in a
// known extension (tried extension by extension, in a fixed order).
[[nodiscard]] std::optional<std::string> find_path_in_text(std::string_view text);

[[nodiscard]] bool looks_like_path(std::string_view candidate);

// `text` itself when it has at most `max_bytes` bytes, else its beginning cut at a
// character boundary followed by "… [truncated, total N bytes]".
[[nodiscard]] std::string log_preview(std::string_view text, std::size_t max_bytes);

// log_preview of the text, or "<none>" without one.
[[nodiscard]] std::string text_or_none(const std::optional<std::string>& text,
                                       std::size_t max_bytes);

}  // namespace kavro::agent
