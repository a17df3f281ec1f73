// The transcript forms of what a turn puts on screen: the quoted prompt and the shortened tool
// output. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::tui {

// "> " before every line of `text`. Lines end at each line feed (a CR right before it goes
// too); a final line feed adds no empty last line. Text without a line feed is quoted whole.
[[nodiscard]] std::string quote_user_text(std::string_view text);

// `text` whole when it has at most `limit` bytes, otherwise its first bytes up to the last
// character boundary at or before `limit`, then "...". Never fails, whatever the bytes.
[[nodiscard]] std::string truncate_preview(std::string_view text, std::size_t limit);

}  // namespace kavro::tui
