// PCRE2's classes of Unicode data (\w, \d, \s, properties, POSIX classes) as RE2 spells them.
// RE2's own \w, \d, \s, \b and POSIX classes are ASCII-only, so a pattern that names one of
// these could be matched by RE2 on a line past ASCII only through a spelling that holds the
// same code points PCRE2's class holds under UTF and UCP. The two libraries' Unicode tables
// are not of the same version, so a spelling takes out what RE2's tables know and PCRE2's do
// not; the test that compares the two engines on every code point holds each spelling to
// the libraries in use, and fails when either library's tables move.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::tools {

// How RE2 spells one PCRE2 class item under UTF and UCP, for text of valid UTF-8, with the
// case-insensitive option off (PCRE2 does not fold the case of a property; RE2 does).
struct ClassSpelling {
  // RE2 text for the item outside a bracket class: one atom, which a quantifier may follow.
  std::string standalone;
  // RE2 text for it inside a bracket class, negated or not; empty where RE2 has none (the
  // complement of a union, such as \W, or a property less the code points above).
  std::string members;
};

// `item` exactly as written in the pattern: "\\w" "\\W" "\\d" "\\D" "\\s" "\\S" "\\h" "\\H"
// "\\v" "\\V"; a general category, "L&", "Any" or one of "Xan" "Xwd" "Xsp" "Xps" "Xuc" as
// "\\pL" "\\PL" "\\p{Lu}" "\\P{Lu}" "\\p{^Lu}" (names taken as loosely as PCRE2 takes them:
// any case, spaces, hyphens and underscores ignored); or a POSIX class "[:alpha:]"
// "[:^alpha:]". Nothing for any other item, and nothing where RE2 has no spelling that agrees
// with PCRE2 at every code point (scripts: PCRE2 reads \p{Greek} as the script extension).
[[nodiscard]] std::optional<ClassSpelling> unicode_class_spelling(std::string_view item);

}  // namespace kavro::tools
