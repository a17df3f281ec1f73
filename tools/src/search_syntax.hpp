// One reading of a grep pattern's PCRE2 syntax, shared by everything that looks inside a
// pattern: the refusal of constructs whose cost no engine bounds, the linear matcher's RE2
// form, the multi-line form for whole buffers and the literals that pick out candidate lines.
// Each of those used to walk the text on its own, and each had to learn every rule again
// (extended mode, \Q...\E, classes, option scopes); here a rule is learnt once.
//
// The reader is conservative: where it meets something it does not know, it says so
// (`understood` false) and every consumer that depends on the meaning gives up, leaving the
// pattern to PCRE2 alone. It never decides whether a pattern is valid: PCRE2 does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tools {

enum class TokenKind {
  kChar,           // one literal character; `text` holds it as UTF-8 (or a lone byte)
  kDot,            // .
  kClassEscape,    // \d \D \w \W \s \S \h \H \v \V \N \R \X \C \p.. \P.. ; `text` the escape
  kClassOpen,      // [ or [^ (negated)
  kClassClose,     // ]
  kClassRange,     // the "-" between two members of a class
  kPosixClass,     // [:name:] or [:^name:] inside a class; `text` as written
  kAnchor,         // ^ $ \A \z \Z \G \b \B ; `text` as written
  kGroupOpen,      // ( of any group; see `group`
  kGroupClose,     // )
  kAlternation,    // |
  kQuantifier,     // * + ? {n} {n,} {n,m}, with `min`, `max` and `mode`
  kOptions,        // (?i) and the like, alone; `text` the letters between "(?" and ")"
  kBackReference,  // \1 \g1 \g{-1} \k<n> (?P=n) ...
  kRecursion,      // (?R) (?1) (?&n) (?P>n) \g<n> \g'n' ...
  kVerb,           // (*ACCEPT), (*UTF) and every other verb or start-of-pattern option
  kResetStart,     // \K
  kCallout,        // (?C...)
  kOther,          // something the reader does not know
};

enum class GroupKind {
  kCapture,      // ( or (?<name> (?'name' (?P<name>
  kNonCapture,   // (?: and (?|
  kOptionScope,  // (?i: and the like; `text` the letters
  kAtomic,       // (?> (*atomic:
  kLookAhead,    // (?= (?! (?* (*pla: (*nla: (*napla: and the long spellings
  kLookBehind,   // (?<= (?<! (?<* (*plb: (*nlb: (*naplb: ...
  kScriptRun,    // (*sr: (*asr: ...
  kCondition,    // (?( ; `condition` says on what
};

enum class ConditionKind {
  kNone,
  kGroup,      // on a group having matched: a back reference in all but name
  kRecursion,  // (?(R) (?(R1) (?(R&name)
  kAssertion,  // an assertion follows as a group of its own
  kDefine,     // (?(DEFINE)
  kVersion,    // (?(VERSION>=...)
};

struct PatternToken {
  TokenKind kind = TokenKind::kOther;
  std::size_t begin = 0;  // where it is written in the pattern
  std::size_t end = 0;
  std::string text;
  GroupKind group = GroupKind::kCapture;
  ConditionKind condition = ConditionKind::kNone;
  bool negated = false;   // kClassOpen, and look-around that asserts absence
  bool caseless = false;  // the "i" option is in force here
  bool named = false;     // a named capture group
  std::uint32_t min = 0;  // kQuantifier
  std::uint32_t max = 0;  // kQuantifier; kUnbounded where there is none
  char mode = 0;          // kQuantifier: 0 greedy, '?' lazy, '+' possessive
  static constexpr std::uint32_t kUnbounded = UINT32_MAX;
};

struct PatternSyntax {
  std::vector<PatternToken> tokens;
  // False where the reader met something it does not know; the tokens up to there are right.
  bool understood = true;
};

// Reads `pattern` as PCRE2 does with UTF and UCP. Never fails: see `understood`.
[[nodiscard]] PatternSyntax read_pattern(std::string_view pattern);

// The first construct whose cost a backtracking search does not bound and the linear matcher
// cannot take (a back reference, a look-ahead, recursion), as "... are not supported at
// offset N"; empty where there is none.
[[nodiscard]] std::string unsupported_construct(const PatternSyntax& syntax);

// A literal character as PCRE2 and RE2 both read it, inside or outside a class: punctuation
// quoted, controls and bytes past ASCII by their value.
void append_literal(std::string& out, std::string_view text);

// Option letters as written for an engine that takes those in `kept` (and "-"): x, n and J
// are dropped, since the reader has already skipped what extended mode skips and the others
// change only what captures, which no search reports; nothing where another letter stands.
[[nodiscard]] std::optional<std::string> option_letters(std::string_view letters,
                                                        std::string_view kept);

// A quantifier as PCRE2 and RE2 both spell it, with its lazy or possessive mark.
[[nodiscard]] std::string quantifier_text(const PatternToken& t);

// The code point of a character's UTF-8 text, or -1 where it is not one valid character.
[[nodiscard]] std::int32_t code_point(std::string_view text);

}  // namespace kavro::tools
