// The table of PCRE2's Unicode classes in RE2's spelling. Each class is written as PCRE2's
// manual defines it (\w as letters, numbers and "_", \s as \h and \v, the POSIX classes as
// their UCP substitutes) in RE2's general categories and explicit code points, less the code
// points RE2's newer tables assign and PCRE2's leave unassigned. RE2 has no class
// subtraction, so "a property less some code points" is the complement of the property's
// complement with them, which only stands alone: inside a bracket it has no members.
#include "search_unicode_class.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace kavro::tools {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Unicode 15.0's new characters: RE2 (20220601) places them in their categories, PCRE2 10.42
// (Unicode 14.0) leaves them unassigned (Cn).
constexpr Range kUnassignedInPcre2[] = {
    {0x0CF3, 0x0CF3},   {0x0ECE, 0x0ECE},   {0x10EFD, 0x10EFF}, {0x1123F, 0x11241},
    {0x11B00, 0x11B09}, {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59},
    {0x1342F, 0x1342F}, {0x13439, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155},
    {0x1D2C0, 0x1D2D3}, {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E4D0, 0x1E4F9}, {0x1F6DC, 0x1F6DC}, {0x1F774, 0x1F776}, {0x1F77B, 0x1F77F},
    {0x1F7D9, 0x1F7D9}, {0x1FA75, 0x1FA77}, {0x1FA87, 0x1FA88}, {0x1FAAD, 0x1FAAF},
    {0x1FABB, 0x1FABD}, {0x1FABF, 0x1FABF}, {0x1FACE, 0x1FACF}, {0x1FADA, 0x1FADB},
    {0x1FAE8, 0x1FAE8}, {0x1FAF7, 0x1FAF8}, {0x2B739, 0x2B739}, {0x31350, 0x323AF},
};

// The categories to which Unicode 15.0 added characters; the others agree as RE2 spells them.
constexpr std::string_view kGrownCategories[] = {"L",  "Ll", "Lm", "Lo", "M", "Mn", "Mc", "N",
                                                 "Nd", "No", "P",  "Po", "S", "So", "Cf"};

constexpr Range kHorizontal[] = {{0x09, 0x09},     {0x20, 0x20},     {0xA0, 0xA0},
                                 {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200A},
                                 {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr Range kVertical[] = {{0x0A, 0x0D}, {0x85, 0x85}, {0x2028, 0x2029}};
// \s: \h and \v, which hold every separator (Z) as well.
constexpr Range kSpace[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                            {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200A}, {0x2028, 0x2029},
                            {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr Range kUnderscore[] = {{'_', '_'}};
constexpr Range kAny[] = {{0, 0x10FFFF}};
// The "universally-named characters" (those a C "\u" escape may name).
constexpr Range kUniversallyNamed[] = {{'$', '$'}, {'@', '@'}, {'`', '`'}, {0xA0, 0x10FFFF}};
constexpr Range kHexDigit[] = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
constexpr Range kAscii[] = {{0, 0x7F}};
// [:punct:] under UCP: punctuation, and the symbols below 128.
constexpr Range kAsciiSymbols[] = {{'$', '$'}, {'+', '+'}, {'<', '>'}, {'^', '^'},
                                   {'`', '`'}, {'|', '|'}, {'~', '~'}};
// Format characters that [:graph:] leaves out (the Arabic letter mark, the Mongolian vowel
// separator, the directional isolates), and the ones [:print:] leaves out.
constexpr Range kNotGraphic[] = {{0x061C, 0x061C}, {0x180E, 0x180E}, {0x2066, 0x2069}};
constexpr Range kNotPrintable[] = {{0x061C, 0x061C}, {0x2066, 0x2069}};

constexpr std::string_view kAssigned[] = {"L", "M", "N", "P", "S", "Z", "Cc", "Cf", "Co", "Cs"};
constexpr std::string_view kAssignedNotOther[] = {"L", "M", "N", "P", "S", "Z"};

// A PCRE2 class: the union of RE2's `categories` and `ranges`, less `left_out` (and less the
// code points PCRE2 leaves unassigned, where a category has grown); or, where `complement`,
// every code point outside that.
struct Definition {
  std::span<const std::string_view> categories = {};
  std::span<const Range> ranges = {};
  std::span<const Range> left_out = {};
  bool complement = false;
};

void append_code_point(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

void append_ranges(std::string& out, std::span<const Range> ranges) {
  for (const Range& r : ranges) {
    append_code_point(out, r.first);
    if (r.last != r.first) {
      out += '-';
      append_code_point(out, r.last);
    }
  }
}

std::vector<Range> complement_of(std::span<const Range> ranges) {
  std::vector<Range> sorted(ranges.begin(), ranges.end());
  std::ranges::sort(sorted, {}, &Range::first);
  std::vector<Range> out;
  char32_t next = 0;
  for (const Range& r : sorted) {
    if (r.first > next) out.push_back({next, r.first - 1});
    next = std::max<char32_t>(next, r.last + 1);
  }
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return out;
}

std::string categories_text(std::span<const std::string_view> categories, bool negated) {
  std::string out;
  for (const std::string_view c : categories)
    out += fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', c);
  return out;
}

ClassSpelling spell(const Definition& d, bool negated) {
  std::vector<Range> removed(d.left_out.begin(), d.left_out.end());
  const bool grown = std::ranges::any_of(d.categories, [](std::string_view c) {
    return std::ranges::find(kGrownCategories, c) != std::end(kGrownCategories);
  });
  if (grown)
    removed.insert(removed.end(), std::begin(kUnassignedInPcre2), std::end(kUnassignedInPcre2));
  std::string removed_text;
  append_ranges(removed_text, removed);
  std::string ranges_text;
  append_ranges(ranges_text, d.ranges);
  const bool one_category = d.categories.size() == 1 && d.ranges.empty();

  if (d.complement == negated) {  // the union less what is removed
    if (removed.empty()) {
      std::string members = categories_text(d.categories, false) + ranges_text;
      return {one_category ? members : "[" + members + "]", members};
    }
    std::vector<std::string> pieces;
    for (const std::string_view c : d.categories) {
      pieces.push_back(fmt::format("[^\\P{{{}}}{}]", c, removed_text));
    }
    if (!ranges_text.empty()) pieces.push_back("[" + ranges_text + "]");
    if (pieces.size() == 1) return {pieces.front(), ""};
    return {fmt::format("(?:{})", fmt::join(pieces, "|")), ""};
  }
  // The complement of the union, with what the union's spelling had to leave out.
  if (d.categories.empty()) {
    std::string members;
    append_ranges(members, complement_of(d.ranges));
    return {"[^" + ranges_text + "]", members};
  }
  if (one_category) {
    std::string members = categories_text(d.categories, true) + removed_text;
    return {removed.empty() ? members : "[" + members + "]", members};
  }
  std::string rest = "[^" + categories_text(d.categories, false) + ranges_text + "]";
  if (removed.empty()) return {rest, ""};
  return {fmt::format("(?:{}|[{}])", rest, removed_text), ""};
}

// PCRE2's general categories, which RE2 names the same way, except C: PCRE2's holds the
// unassigned code points (Cn), RE2's does not.
constexpr std::string_view kCategories[] = {"L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc",
                                            "Me", "N",  "Nd", "Nl", "No", "P",  "Pc", "Pd", "Pe",
                                            "Pf", "Pi", "Po", "Ps", "S",  "Sc", "Sk", "Sm", "So",
                                            "Z",  "Zl", "Zp", "Zs", "Cc", "Cf", "Co", "Cs"};

constexpr std::string_view kLetterCased[] = {"Lu", "Ll", "Lt"};
constexpr std::string_view kLetterOrNumber[] = {"L", "N"};
constexpr std::string_view kDecimal[] = {"Nd"};

// A property name as PCRE2 compares it: case, spaces, hyphens and underscores do not count.
std::string loose(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<Definition> property(std::string_view name) {
  const std::string key = loose(name);
  for (const std::string_view& c : kCategories) {
    if (loose(c) == key) return Definition{.categories = {&c, 1}};
  }
  if (key == "c") return Definition{.categories = kAssignedNotOther, .complement = true};
  if (key == "cn") return Definition{.categories = kAssigned, .complement = true};
  if (key == "l&" || key == "lc") return Definition{.categories = kLetterCased};
  if (key == "any") return Definition{.ranges = kAny};
  if (key == "xan") return Definition{.categories = kLetterOrNumber};
  if (key == "xwd") return Definition{.categories = kLetterOrNumber, .ranges = kUnderscore};
  if (key == "xsp" || key == "xps") return Definition{.ranges = kSpace};
  if (key == "xuc") return Definition{.ranges = kUniversallyNamed};
  return std::nullopt;
}

constexpr std::string_view kAlpha[] = {"L"};
constexpr std::string_view kLower[] = {"Ll"};
constexpr std::string_view kUpper[] = {"Lu"};
constexpr std::string_view kControl[] = {"Cc"};
constexpr std::string_view kGraphic[] = {"L", "M", "N", "P", "S", "Cf"};
constexpr std::string_view kPrintable[] = {"L", "M", "N", "P", "S", "Cf", "Zs"};
constexpr std::string_view kPunctuation[] = {"P"};

std::optional<Definition> posix_class(std::string_view name) {
  if (name == "alpha") return Definition{.categories = kAlpha};
  if (name == "lower") return Definition{.categories = kLower};
  if (name == "upper") return Definition{.categories = kUpper};
  if (name == "alnum") return Definition{.categories = kLetterOrNumber};
  if (name == "digit") return Definition{.categories = kDecimal};
  if (name == "word") return Definition{.categories = kLetterOrNumber, .ranges = kUnderscore};
  if (name == "space") return Definition{.ranges = kSpace};
  if (name == "blank") return Definition{.ranges = kHorizontal};
  if (name == "cntrl") return Definition{.categories = kControl};
  if (name == "xdigit") return Definition{.ranges = kHexDigit};
  if (name == "ascii") return Definition{.ranges = kAscii};
  if (name == "graph") return Definition{.categories = kGraphic, .left_out = kNotGraphic};
  if (name == "print") return Definition{.categories = kPrintable, .left_out = kNotPrintable};
  if (name == "punct") return Definition{.categories = kPunctuation, .ranges = kAsciiSymbols};
  return std::nullopt;
}

std::optional<Definition> escape(char e) {
  switch (e) {
    case 'w':
    case 'W':
      return Definition{.categories = kLetterOrNumber, .ranges = kUnderscore};
    case 'd':
    case 'D':
      return Definition{.categories = kDecimal};
    case 's':
    case 'S':
      return Definition{.ranges = kSpace};
    case 'h':
    case 'H':
      return Definition{.ranges = kHorizontal};
    case 'v':
    case 'V':
      return Definition{.ranges = kVertical};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ClassSpelling> unicode_class_spelling(std::string_view item) {
  if (item.starts_with("[:") && item.ends_with(":]") && item.size() > 4) {
    std::string_view name = item.substr(2, item.size() - 4);
    const bool negated = name.starts_with('^');
    if (negated) name.remove_prefix(1);
    const auto d = posix_class(name);
    if (!d) return std::nullopt;
    return spell(*d, negated);
  }
  if (item.size() < 2 || item[0] != '\\') return std::nullopt;
  const char e = item[1];
  if (e == 'p' || e == 'P') {
    bool negated = e == 'P';
    std::string_view name = item.substr(2);
    if (name.size() == 1) {  // \pL: one letter, no braces
      if (name[0] == '{' || name[0] == '^') return std::nullopt;
    } else {
      if (!name.starts_with('{') || !name.ends_with('}')) return std::nullopt;
      name = name.substr(1, name.size() - 2);
      if (name.starts_with('^')) {
        negated = !negated;
        name.remove_prefix(1);
      }
      if (name.find_first_of("{}^=:") != std::string_view::npos) return std::nullopt;
    }
    const auto d = property(name);
    if (!d) return std::nullopt;
    return spell(*d, negated);
  }
  if (item.size() != 2) return std::nullopt;
  const auto d = escape(e);
  if (!d) return std::nullopt;
  return spell(*d, e >= 'A' && e <= 'Z');
}

}  // namespace kavro::tools
