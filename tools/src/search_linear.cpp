// The linear matcher's translation: PCRE2 syntax into RE2 syntax where the two agree on every
// ASCII line. What the two spell differently on ASCII text is rewritten (\s takes the vertical
// tab in PCRE2, not in RE2; \h, \v and \N are PCRE2's alone); everything else is passed
// through, and a construct RE2 does not know makes it refuse the pattern, which leaves it to
// PCRE2.
#include "search_linear.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstring>

#include "search_unicode_class.hpp"

namespace kavro::tools {
namespace {

// The ASCII members of PCRE2's classes that RE2 spells otherwise or lacks.
constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r ";
constexpr std::string_view kHorizontal = "\\t ";
constexpr std::string_view kVertical = "\\n\\x0B\\f\\r";

// Option letters RE2 takes as PCRE2 does.
std::optional<std::string> re2_options(std::string_view letters) {
  return option_letters(letters, "imsU");
}

// Whether case-insensitive matching could be taken differently by the two engines. For single
// characters it cannot: their tables pair the same characters at every code point (the Kelvin
// sign with "k", the long s with "s"). But PCRE2 does not fold the case of Unicode properties,
// which its POSIX classes of case become, and RE2 folds them; and the Unicode spellings of
// classes hold only with the option off (see search_unicode_class.hpp).
bool may_fold_differently(const PatternToken& t, bool unicode) {
  if (!t.caseless) return false;
  switch (t.kind) {
    case TokenKind::kPosixClass:
      return unicode || t.text.find("upper") != std::string::npos ||
             t.text.find("lower") != std::string::npos;
    case TokenKind::kClassEscape:
      return unicode || t.text[1] == 'p' || t.text[1] == 'P';
    default:
      return false;
  }
}

class Translator {
 public:
  explicit Translator(LinearText text)
      : runs_(text == LinearText::kAsciiRun || text == LinearText::kUnicodeRun),
        unicode_(text == LinearText::kUnicodeLine || text == LinearText::kUnicodeRun) {}

  std::optional<std::string> translate(const PatternSyntax& syntax) {
    if (!syntax.understood) return std::nullopt;
    std::string out = runs_ ? "(?m)" : "";
    bool in_class = false;
    for (const auto& t : syntax.tokens) {
      if (may_fold_differently(t, unicode_)) return std::nullopt;
      if (!emit(t, in_class, out)) return std::nullopt;
    }
    return out;
  }

 private:
  bool emit(const PatternToken& t, bool& in_class, std::string& out) const {
    switch (t.kind) {
      case TokenKind::kChar:
        append_literal(out, t.text);
        return true;
      case TokenKind::kDot:
        out += '.';
        return true;
      case TokenKind::kClassEscape:
        return class_escape(t.text, in_class, out);
      case TokenKind::kClassOpen:
        in_class = true;
        out += t.negated ? "[^" : "[";
        return true;
      case TokenKind::kClassClose:
        in_class = false;
        out += ']';
        return true;
      case TokenKind::kClassRange:
        out += '-';
        return true;
      case TokenKind::kPosixClass:
        if (!unicode_) {
          // RE2's are ASCII and agree with PCRE2's on ASCII text.
          out += t.text;
          return true;
        } else {
          const auto spelling = unicode_class_spelling(t.text);
          if (!spelling || spelling->members.empty()) return false;
          out += spelling->members;
          return true;
        }
      case TokenKind::kAnchor:
        return anchor(t.text, out);
      case TokenKind::kGroupOpen:
        return group(t, out);
      case TokenKind::kGroupClose:
        out += ')';
        return true;
      case TokenKind::kAlternation:
        out += '|';
        return true;
      case TokenKind::kQuantifier:
        return quantifier(t, out);
      case TokenKind::kOptions: {
        const auto letters = re2_options(t.text);
        if (!letters || (runs_ && letters->find('m') != std::string::npos)) return false;
        if (!letters->empty()) out += "(?" + *letters + ")";
        return true;
      }
      default:
        return false;  // back references, recursion, verbs, \K, callouts, the unknown
    }
  }

  bool class_escape(std::string_view e, bool in_class, std::string& out) const {
    const char k = e[1];
    if (k == 'R' || k == 'X' || k == 'C') return false;  // \C is one byte in RE2
    if (unicode_ || k == 's' || k == 'S' || k == 'h' || k == 'H' || k == 'v' || k == 'V' ||
        k == 'N') {
      std::optional<ClassSpelling> spelling;
      if (k == 'N') {
        spelling = ClassSpelling{"[^\\n]", ""};
      } else if (unicode_) {
        spelling = unicode_class_spelling(e);
      } else {
        const std::string_view members = k == 's' || k == 'S'   ? kSpace
                                         : k == 'h' || k == 'H' ? kHorizontal
                                                                : kVertical;
        const bool negated = k == 'S' || k == 'H' || k == 'V';
        spelling = ClassSpelling{fmt::format("[{}{}]", negated ? "^" : "", members),
                                 negated ? "" : std::string(members)};
      }
      if (!spelling) return false;
      if (in_class) {
        if (spelling->members.empty()) return false;  // a negated set inside a set
        out += spelling->members;
      } else {
        out += spelling->standalone;
      }
      return true;
    }
    // \d \D \w \W and properties: RE2's agree with PCRE2's on ASCII text; a property RE2
    // does not know makes it refuse the form.
    out += e;
    return true;
  }

  bool anchor(std::string_view a, std::string& out) const {
    if (a == "^" || a == "$") {
      out += a;
    } else if (a == "\\A") {
      out += runs_ ? "^" : "\\A";
    } else if (a == "\\z" || a == "\\Z") {
      out += runs_ ? "$" : "\\z";
    } else if ((a == "\\b" || a == "\\B") && !unicode_) {
      out += a;  // RE2's word boundary is ASCII, which is all an ASCII line holds
    } else {
      return false;
    }
    return true;
  }

  bool group(const PatternToken& t, std::string& out) const {
    switch (t.group) {
      case GroupKind::kCapture:
        out += t.named ? "(?P<" + t.text + ">" : "(";
        return true;
      case GroupKind::kNonCapture:
        out += "(?:";
        return true;
      case GroupKind::kOptionScope: {
        const auto letters = re2_options(t.text);
        if (!letters || (runs_ && letters->find('m') != std::string::npos)) return false;
        out += "(?" + *letters + ":";
        return true;
      }
      default:
        return false;  // look-around, atomic groups, conditions, script runs
    }
  }

  static bool quantifier(const PatternToken& t, std::string& out) {
    if (t.mode == '+') return false;  // possessive
    out += quantifier_text(t);
    return true;
  }

  bool runs_;
  bool unicode_;
};

}  // namespace

std::optional<std::string> linear_form(const PatternSyntax& syntax, LinearText text) {
  return Translator(text).translate(syntax);
}

std::optional<std::string> linear_form(std::string_view pattern, LinearText text) {
  return linear_form(read_pattern(pattern), text);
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

LinearRegex::LinearRegex() = default;
LinearRegex::~LinearRegex() = default;

std::unique_ptr<LinearRegex> LinearRegex::compile(const PatternSyntax& syntax) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  const auto build = [&](LinearText text) -> std::unique_ptr<re2::RE2> {
    const auto form = linear_form(syntax, text);
    if (!form) return nullptr;
    re2::RE2::Options o = options;
    // Nothing matches a "\n", so no match runs from one line into the next.
    if (text == LinearText::kAsciiRun || text == LinearText::kUnicodeRun) o.set_never_nl(true);
    auto re = std::make_unique<re2::RE2>(*form, o);
    if (!re->ok()) return nullptr;
    return re;
  };
  auto ascii = build(LinearText::kAsciiLine);
  if (!ascii) return nullptr;
  std::unique_ptr<LinearRegex> out(new LinearRegex());
  out->re_ = std::move(ascii);
  out->runs_ = build(LinearText::kAsciiRun);
  out->unicode_ = build(LinearText::kUnicodeLine);
  if (out->unicode_) out->unicode_runs_ = build(LinearText::kUnicodeRun);
  return out;
}

std::unique_ptr<LinearRegex> LinearRegex::compile(std::string_view pattern) {
  return compile(read_pattern(pattern));
}

bool LinearRegex::matches_unicode(std::string_view line) const {
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *unicode_);
}

std::size_t LinearRegex::first_matching_line(std::string_view lines, std::size_t from,
                                             bool unicode) const {
  const re2::RE2* runs = unicode ? unicode_runs_.get() : runs_.get();
  if (runs == nullptr || from > lines.size()) return std::string_view::npos;
  re2::StringPiece text(lines.data(), lines.size());
  re2::StringPiece match;
  if (!runs->Match(text, from, lines.size(), re2::RE2::UNANCHORED, &match, 1)) {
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
