// Log targets of the model client and the shortening of long values in log events.
//
// Loggers are spdlog loggers named by target ("kavro_llm::provider::openai"). The front end
// installs the real sinks and level filter; until it does, a target gets the default
// logger's sinks, so logging from tests and tools never fails.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::llm {

// The registered logger of this name, created (on the default logger's sinks, with the
// registry's levels applied) when there is none yet. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// `text` unchanged when it has at most `limit` bytes; otherwise its longest prefix of at most
// `limit` bytes that ends on a character boundary, followed by
// "… [truncated, total {} bytes]" with the byte length of the whole text.
[[nodiscard]] std::string truncate_for_log(std::string_view text, std::size_t limit);

}  // namespace kavro::llm
