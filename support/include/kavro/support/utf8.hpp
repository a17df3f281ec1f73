// UTF-8 helpers shared by every subsystem: text that enters a session, an event or a JSON
// value must be valid UTF-8, and cuts of long text must never split a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::support {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Valid text is returned unchanged; each maximal invalid subpart (the Unicode
// "substitution of maximal subparts" practice) becomes one U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// True for the control characters: C0 (U+0000 to U+001F), DEL (U+007F) and C1 (U+0080 to
// U+009F). Text shown on a terminal never carries them raw.
[[nodiscard]] constexpr bool is_control_char(char32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp) noexcept;

// Trim by the Unicode White_Space set. The input must be valid UTF-8; invalid bytes are
// never treated as white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;

// Equal bytes, except that ASCII letters match in either case; every other byte (UTF-8
// included) must be the same. For names that must not tell case apart where a file system or
// a user may not.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// The largest index <= `index` that is a character boundary of `text` (continuation bytes
// are skipped backwards). `index` past the end gives text.size().
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text,
                                                    std::size_t max_bytes) noexcept;

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; returns U+FFFD and
// advances one byte for an invalid sequence.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `cp` (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values in valid UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

}  // namespace kavro::support
