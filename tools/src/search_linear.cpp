// The linear matcher's translation: PCRE2 syntax into RE2 syntax where the two agree on every
// ASCII line. What the two spell differently on ASCII text is rewritten (\s takes the vertical
// tab in PCRE2, not in RE2; \h, \v and \N are PCRE2's alone); everything else is passed
// through, and a construct RE2 does not know makes it refuse the pattern, which leaves it to
// PCRE2.
#include "search_linear.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <cstring>

namespace kavro::tools {
namespace {

// The ASCII members of PCRE2's classes that RE2 spells otherwise or lacks.
constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r ";
constexpr std::string_view kHorizontal = "\\t ";
constexpr std::string_view kVertical = "\\n\\x0B\\f\\r";

// Whether case-insensitive matching could be taken differently by the two engines: it could
// pair a character outside ASCII with one inside it (the Kelvin sign with "k", the long s with
// "s"), where the engines' case tables would have to agree, or touch a class of case. Where a
// pattern sets options and names such things, it is not translated.
bool may_fold_into_ascii(std::string_view pattern) {
  if (pattern.find("(?") == std::string_view::npos) return false;
  for (const char c : pattern) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // PCRE2 does not fold the case of Unicode properties, which its POSIX classes of case
  // become; RE2 folds them.
  return pattern.find("\\x") != std::string_view::npos ||
         pattern.find(":upper:") != std::string_view::npos ||
         pattern.find(":lower:") != std::string_view::npos ||
         pattern.find("\\o") != std::string_view::npos ||
         pattern.find("\\p") != std::string_view::npos ||
         pattern.find("\\P") != std::string_view::npos ||
         pattern.find("\\N{") != std::string_view::npos;
}

// PCRE2's white space with UCP, spelled out: \h and \v, which hold every separator (Z).
constexpr std::string_view kSpaceUnicode =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{a0}\\x{1680}\\x{180e}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view kHorizontalUnicode =
    "\\t \\x{a0}\\x{1680}\\x{180e}\\x{2000}-\\x{200a}\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view kVerticalUnicode = "\\n\\x0B\\f\\r\\x{85}\\x{2028}\\x{2029}";

// Whether an option setting of the pattern names `option`.
bool sets_option(std::string_view pattern, char option) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    for (std::size_t k = at + 2; k < pattern.size(); ++k) {
      const char c = pattern[k];
      if (c == option) return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '^')) break;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> linear_form(std::string_view pattern, LinearText text) {
  const bool lines_of_a_buffer = text == LinearText::kAsciiRun;
  const bool unicode = text == LinearText::kUnicodeLine;
  // Verbs and options at the start ((*UCP), (*LIMIT_MATCH=...)) are PCRE2's alone.
  if (pattern.find("(*") != std::string_view::npos) return std::nullopt;
  if (may_fold_into_ascii(pattern)) return std::nullopt;
  if (lines_of_a_buffer && sets_option(pattern, 'm')) return std::nullopt;
  if (unicode && sets_option(pattern, 'i')) return std::nullopt;
  const std::string_view space = unicode ? kSpaceUnicode : kSpace;
  const std::string_view horizontal = unicode ? kHorizontalUnicode : kHorizontal;
  const std::string_view vertical = unicode ? kVerticalUnicode : kVertical;
  std::string out = lines_of_a_buffer ? "(?m)" : "";
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  bool class_start = false;  // just after "[" or "[^": a "]" here is a member
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      if (e == 'Q') {  // quoted to \E: the same in RE2, and nothing inside is an escape
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        if (in_class) return std::nullopt;
        out.append(pattern.substr(i, stop - i));
        i = stop;
        continue;
      }
      std::string_view members;
      bool negated = false;
      if (unicode && std::string_view("wWdDbBpPXR").find(e) != std::string_view::npos) {
        return std::nullopt;  // classes of Unicode data, which the two engines may not share
      }
      switch (e) {
        case 's':
          members = space;
          break;
        case 'S':
          members = space, negated = true;
          break;
        case 'h':
          members = horizontal;
          break;
        case 'H':
          members = horizontal, negated = true;
          break;
        case 'v':
          members = vertical;
          break;
        case 'V':
          members = vertical, negated = true;
          break;
        case 'N':
          if (i + 2 < pattern.size() && pattern[i + 2] == '{') return std::nullopt;
          members = "\\n", negated = true;
          break;
        case 'Z':
        case 'z':
          if (in_class) return std::nullopt;
          out += lines_of_a_buffer ? "$" : "\\z";
          i += 2;
          continue;
        case 'A':
          if (in_class) return std::nullopt;
          out += lines_of_a_buffer ? "^" : "\\A";
          i += 2;
          continue;
        case 'C':  // one byte in RE2, one that may be a "\n"
          return std::nullopt;
        default:
          out.append(pattern.substr(i, 2));
          i += 2;
          class_start = false;
          continue;
      }
      if (in_class) {
        if (negated) return std::nullopt;  // a negated set inside a set
        out += members;
      } else {
        out += negated ? "[^" : "[";
        out += members;
        out += ']';
      }
      i += 2;
      class_start = false;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        if (unicode) return std::nullopt;
        // A POSIX class: RE2's are ASCII and agree with PCRE2's on ASCII text.
        const std::size_t end = pattern.find(":]", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        class_start = false;
        continue;
      }
      if (c == ']' && !class_start) in_class = false;
      out += c;
      class_start = false;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += '^';
        ++i;
      }
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  if (in_class) return std::nullopt;
  return out;
}

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; p < end; ++p) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

LinearRegex::LinearRegex(std::unique_ptr<re2::RE2> re, std::unique_ptr<re2::RE2> runs,
                         std::unique_ptr<re2::RE2> unicode)
    : re_(std::move(re)), runs_(std::move(runs)), unicode_(std::move(unicode)) {}

LinearRegex::~LinearRegex() = default;

std::unique_ptr<LinearRegex> LinearRegex::compile(std::string_view pattern) {
  const auto form = linear_form(pattern);
  if (!form) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  auto re = std::make_unique<re2::RE2>(*form, options);
  if (!re->ok()) return nullptr;
  std::unique_ptr<re2::RE2> unicode;
  if (const auto unicode_form = linear_form(pattern, LinearText::kUnicodeLine)) {
    unicode = std::make_unique<re2::RE2>(*unicode_form, options);
    if (!unicode->ok()) unicode.reset();
  }
  std::unique_ptr<re2::RE2> runs;
  if (const auto runs_form = linear_form(pattern, LinearText::kAsciiRun)) {
    // Nothing matches a "\n", so no match runs from one line into the next.
    options.set_never_nl(true);
    runs = std::make_unique<re2::RE2>(*runs_form, options);
    if (!runs->ok()) runs.reset();
  }
  return std::unique_ptr<LinearRegex>(
      new LinearRegex(std::move(re), std::move(runs), std::move(unicode)));
}

bool LinearRegex::matches_unicode(std::string_view line) const {
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *unicode_);
}

std::size_t LinearRegex::first_matching_line(std::string_view lines, std::size_t from) const {
  if (!runs_ || from > lines.size()) return std::string_view::npos;
  re2::StringPiece text(lines.data(), lines.size());
  re2::StringPiece match;
  if (!runs_->Match(text, from, lines.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::string_view::npos;
  }
  const auto start = static_cast<std::size_t>(match.data() - lines.data());
  // An empty match after the last "\n" is past the last line.
  if (start == lines.size() && (lines.empty() || lines.back() == '\n')) {
    return std::string_view::npos;
  }
  const std::size_t nl = start == 0 ? std::string_view::npos : lines.rfind('\n', start - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

bool LinearRegex::matches(std::string_view line) const {
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re_);
}

}  // namespace kavro::tools
