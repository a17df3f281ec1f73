// Text positions of the full-screen input editor. The editor keeps a byte cursor into UTF-8
// text; these helpers are what keeps that cursor on a character boundary whatever the text
// holds, so the editing operations never split a character. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::tui {

// The nearest character start below min(index, size); 0 at the start.
[[nodiscard]] std::size_t prev_char_boundary(std::string_view text, std::size_t index) noexcept;

// The nearest character start above `index`, or the end; `index` at or past the end gives the
// end.
[[nodiscard]] std::size_t next_char_boundary(std::string_view text, std::size_t index) noexcept;

// Pasted text as the editor stores it: CR LF and lone CR both become LF; nothing else changes.
[[nodiscard]] std::string normalize_paste(std::string_view text);

}  // namespace kavro::tui
