// The line search's matcher of linear cost. A backtracking engine can spend a square of a
// line's length, or more, on patterns with nothing unusual in them ([ab]{2,}b{1,5}[^a]{2,}
// over a minified line of 1 MiB took minutes), and its step limit does not count the
// characters each step scans. RE2 matches in time linear in the line, so it decides every
// line it decides exactly as PCRE2 would: lines of ASCII, for patterns whose RE2 form means
// there what the PCRE2 pattern means, and lines of other valid UTF-8 for patterns that name
// no class of Unicode data. Elsewhere PCRE2's Unicode classes (\w, \b, properties, case
// folding) and its treatment of invalid UTF-8 could differ from RE2's, and PCRE2 decides.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "search_syntax.hpp"

namespace re2 {
class RE2;
}

namespace kavro::tools {

// The RE2 pattern that matches an ASCII line exactly when `pattern` (PCRE2 syntax, compiled
// with UTF and UCP) does, or nothing where the two could differ or RE2 lacks a construct.
// Conservative by design: nothing it does not understand is translated.
enum class LinearText {
  kAsciiLine,
  // A run of whole ASCII lines searched at once: the form's anchors are the lines' ("(?m)",
  // \A and \z as ^ and $), and it is compiled so that nothing in it matches a "\n"; no form
  // where the pattern sets the multi-line option itself.
  kAsciiRun,
  // A line of valid UTF-8: only patterns that name no class whose members the two engines'
  // Unicode tables could place differently (\w, \d, \b, properties, POSIX classes) and set
  // no case-insensitive option; white space is spelled out as PCRE2 has it.
  kUnicodeLine,
  // A run of whole lines of valid UTF-8, as kAsciiRun is to kAsciiLine.
  kUnicodeRun,
};
[[nodiscard]] std::optional<std::string> linear_form(const PatternSyntax& syntax,
                                                     LinearText text = LinearText::kAsciiLine);
[[nodiscard]] std::optional<std::string> linear_form(std::string_view pattern,
                                                     LinearText text = LinearText::kAsciiLine);

// Whether every byte of `text` is ASCII.
[[nodiscard]] bool is_ascii(std::string_view text);

// A compiled linear form. Immutable once built, so any number of searchers on any threads
// may use it.
class LinearRegex {
 public:
  // Nothing where `pattern` has no linear form or RE2 refuses it.
  [[nodiscard]] static std::unique_ptr<LinearRegex> compile(const PatternSyntax& syntax);
  [[nodiscard]] static std::unique_ptr<LinearRegex> compile(std::string_view pattern);
  ~LinearRegex();
  LinearRegex(const LinearRegex&) = delete;
  LinearRegex& operator=(const LinearRegex&) = delete;

  // Whether the pattern matches somewhere in `line`, an ASCII line without its "\n".
  [[nodiscard]] bool matches(std::string_view line) const;
  // The same for a line of valid UTF-8, where the pattern has a form for it (see
  // decides_unicode).
  [[nodiscard]] bool matches_unicode(std::string_view line) const;
  [[nodiscard]] bool decides_unicode() const { return unicode_ != nullptr; }

  // Where in `lines` (whole ASCII lines, or with `unicode` whole lines of valid UTF-8, each
  // with its "\n" but perhaps the last), from `from` on, the first line that matches starts;
  // npos where none does, or where the pattern has no form for such runs (see searches_runs).
  [[nodiscard]] std::size_t first_matching_line(std::string_view lines, std::size_t from,
                                                bool unicode = false) const;
  [[nodiscard]] bool searches_runs(bool unicode = false) const {
    return (unicode ? unicode_runs_ : runs_) != nullptr;
  }

 private:
  LinearRegex();
  std::unique_ptr<re2::RE2> re_;
  std::unique_ptr<re2::RE2> runs_;
  std::unique_ptr<re2::RE2> unicode_;
  std::unique_ptr<re2::RE2> unicode_runs_;
};

}  // namespace kavro::tools
