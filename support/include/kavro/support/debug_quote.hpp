// The one quoted form of a text in debug output (error debug forms, `mcp list` arguments):
// double quotes, with quotes, backslashes and control characters escaped, so a value can never
// be mistaken for the text around it or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace kavro::support {

// Invalid UTF-8 is converted lossily first. Escapes: \" \\ \n \r \t \0, and every other C0
// control, DEL and C1 control as \u{hex}.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace kavro::support
