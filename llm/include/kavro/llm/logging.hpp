// The shortening of long values in the model client's log events (request bodies, error
// bodies, stream payloads), so one huge value cannot flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::llm {

// `text` unchanged when it has at most `limit` bytes; otherwise its longest prefix of at most
// `limit` bytes that ends on a character boundary, followed by
// "… [truncated, total {} bytes]" with the byte length of the whole text.
[[nodiscard]] std::string truncate_for_log(std::string_view text, std::size_t limit);

}  // namespace kavro::llm
