// Each spelling of a PCRE2 class in RE2 against PCRE2 itself, on every Unicode scalar value:
// the spellings are only as good as the two libraries' tables, which move with their versions.
#include "search_unicode_class.hpp"

#include "kavro/support/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavro::tools {
namespace {

std::string encode(char32_t c) {
  std::string s;
  support::append_utf8(s, c);
  return s;
}

// Every scalar value as a line of its own, but "\n", which ends lines and is asked alone.
// A class is matched a run of lines at a time, "(?:^CLASS\n)+", so each engine goes through
// the 5 MB once a class and stops only where the class stops holding: some 1.1 M calls of
// each engine a class would take over a minute for the table below.
struct AllCodePoints {
  std::string text;
  std::vector<std::size_t> line_start;
  std::vector<char32_t> code_point;  // of each line
  AllCodePoints() {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF)) continue;
      line_start.push_back(text.size());
      code_point.push_back(c);
      text += encode(c);
      text += '\n';
    }
  }
  std::size_t line_at(std::size_t offset) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(line_start, offset) -
                                    line_start.begin());
  }
};

const AllCodePoints& all_code_points() {
  static const AllCodePoints all;
  return all;
}

// Where a class holds: runs of lines [first, last), and whether it holds "\n".
struct CodePoints {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool newline = false;
  bool operator==(const CodePoints&) const = default;

  void add_span(std::size_t start, std::size_t end) {
    runs.emplace_back(all_code_points().line_at(start), all_code_points().line_at(end));
  }
  CodePoints complement() const {
    CodePoints out{.newline = !newline};
    std::size_t next = 0;
    for (const auto& [first, last] : runs) {
      if (first > next) out.runs.emplace_back(next, first);
      next = last;
    }
    const std::size_t lines = all_code_points().line_start.size();
    if (next < lines) out.runs.emplace_back(next, lines);
    return out;
  }
  bool empty() const { return runs.empty() && !newline; }
};

pcre2_code* pcre2_compiled(const std::string& pattern) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  EXPECT_NE(code, nullptr) << "PCRE2 refuses " << pattern;
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// `atom` is one item that matches one code point: "(?:\w)", "[[:alpha:]]", "[\w]".
CodePoints pcre2_code_points(const std::string& atom) {
  CodePoints out;
  const std::string& text = all_code_points().text;
  // Possessive: a run of a plane's letters would take the JIT's stack if each line of it
  // were a place to backtrack to.
  pcre2_code* code = pcre2_compiled("(?m)(?:^" + atom + "\\n)++");
  pcre2_code* alone = pcre2_compiled("\\A" + atom + "\\z");
  if (code == nullptr || alone == nullptr) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  for (std::size_t at = 0;;) {
    const int rc = pcre2_match(code, subject, text.size(), at, 0, md, nullptr);
    if (rc < 0) {
      EXPECT_EQ(rc, PCRE2_ERROR_NOMATCH) << atom;
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.add_span(ov[0], ov[1]);
    at = ov[1];
  }
  out.newline = pcre2_match(alone, reinterpret_cast<PCRE2_SPTR>("\n"), 1, 0, 0, md, nullptr) >= 0;
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  pcre2_code_free(alone);
  return out;
}

CodePoints re2_code_points(const std::string& atom) {
  CodePoints out;
  const std::string& text = all_code_points().text;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // room for the DFA of a class of many planes
  const RE2 line("(?m)^" + atom + "\\n", options);
  const RE2 run("(?m)(?:^" + atom + "\\n)+", options);
  const RE2 alone("\\A" + atom + "\\z", options);
  EXPECT_TRUE(run.ok() && line.ok() && alone.ok()) << "RE2 refuses " << atom << ": " << run.error();
  if (!run.ok() || !line.ok() || !alone.ok()) return out;
  // Only whole matches are asked for, so RE2 finds them with its DFA alone; the run is
  // matched from the first line found, anchored, which spares a backward pass over it.
  re2::StringPiece match;
  for (std::size_t at = 0; line.Match(text, at, text.size(), RE2::UNANCHORED, &match, 1);) {
    at = static_cast<std::size_t>(match.data() - text.data());
    EXPECT_TRUE(run.Match(text, at, text.size(), RE2::ANCHOR_START, &match, 1));
    out.add_span(at, at + match.size());
    at += match.size();
  }
  out.newline = RE2::FullMatch("\n", alone);
  return out;
}

std::vector<bool> members_of(const CodePoints& set) {
  const AllCodePoints& all = all_code_points();
  std::vector<bool> in(0x110000);
  in['\n'] = set.newline;
  for (const auto& [first, last] : set.runs) {
    for (std::size_t line = first; line < last; ++line) in[all.code_point[line]] = true;
  }
  return in;
}

// The code points where the two differ, as ranges, for the failure message.
std::string differences(const CodePoints& pcre2, const CodePoints& re2) {
  const std::vector<bool> a = members_of(pcre2);
  const std::vector<bool> b = members_of(re2);
  std::vector<std::string> out;
  for (char32_t c = 0; c <= 0x10FFFF && out.size() < 16; ++c) {
    if (a[c] == b[c]) continue;
    char32_t last = c;
    while (last + 1 <= 0x10FFFF && a[last + 1] != b[last + 1] && a[last + 1] == a[c]) ++last;
    out.push_back(fmt::format("{}:U+{:04X}-U+{:04X}", a[c] ? "PCRE2 only" : "RE2 only",
                              static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(last)));
    c = last;
  }
  return fmt::format("{}", fmt::join(out, " "));
}

// RE2's answers by pattern: many items share a spelling (\w, [:word:], \p{Xwd}), and a class
// standalone is often the bracket of its members.
class Re2CodePoints {
 public:
  const CodePoints& of(const std::string& atom) {
    auto it = known_.find(atom);
    if (it == known_.end()) it = known_.emplace(atom, re2_code_points(atom)).first;
    return it->second;
  }

 private:
  std::map<std::string, CodePoints> known_;
};

void expect_same(const CodePoints& pcre2, const std::string& pcre2_atom, const CodePoints& re2,
                 const std::string& re2_atom) {
  if (pcre2 == re2) return;
  ADD_FAILURE() << "PCRE2 " << pcre2_atom << " and RE2 " << re2_atom << " differ at "
                << differences(pcre2, re2);
}

void expect_same(const std::string& pcre2_atom, const std::string& re2_atom) {
  expect_same(pcre2_code_points(pcre2_atom), pcre2_atom, re2_code_points(re2_atom), re2_atom);
}

// Every canonical item, each category as \p and \P; a few other ways to write one.
std::vector<std::string> spelled_items() {
  std::vector<std::string> items = {"\\w", "\\W", "\\d", "\\D", "\\s",
                                    "\\S", "\\h", "\\H", "\\v", "\\V"};
  for (const char* name : {"L",  "Lu", "Ll", "Lt", "Lm", "Lo",  "M",   "Mn",  "Mc",  "Me", "N",
                           "Nd", "Nl", "No", "P",  "Pc", "Pd",  "Pe",  "Pf",  "Pi",  "Po", "Ps",
                           "S",  "Sc", "Sk", "Sm", "So", "Z",   "Zl",  "Zp",  "Zs",  "C",  "Cc",
                           "Cf", "Cn", "Co", "L&", "Lc", "Xan", "Xwd", "Xsp", "Xps", "Xuc"}) {
    items.push_back(fmt::format("\\p{{{}}}", name));
    items.push_back(fmt::format("\\P{{{}}}", name));
  }
  // No scalar value is a surrogate, so \p{Cs} holds nothing, as \P{Any} does: only their
  // complements are asked.
  items.push_back("\\P{Cs}");
  items.push_back("\\p{Any}");
  for (const char* other : {"\\pL", "\\PN", "\\pC", "\\pl", "\\p{^Lu}", "\\P{^Nd}", "\\p{ l& }",
                            "\\p{x-an}", "\\P{_zs}", "\\p{ANY}"}) {
    items.push_back(other);
  }
  for (const char* name : {"alpha", "lower", "upper", "alnum", "digit", "word", "space", "blank",
                           "cntrl", "xdigit", "ascii", "graph", "print", "punct"}) {
    items.push_back(fmt::format("[:{}:]", name));
    items.push_back(fmt::format("[:^{}:]", name));
  }
  return items;
}

TEST(UnicodeClassTest, EverySpellingHoldsWhatPcre2HoldsAtEveryCodePoint) {
  Re2CodePoints re2;
  for (const std::string& item : spelled_items()) {
    SCOPED_TRACE(item);
    const auto spelling = unicode_class_spelling(item);
    ASSERT_TRUE(spelling.has_value());
    // A POSIX class stands only in a bracket; alone it is the bracket.
    const bool posix = item.starts_with("[:");
    const std::string alone = posix ? "[" + item + "]" : "(?:" + item + ")";
    const CodePoints pcre2 = pcre2_code_points(alone);
    EXPECT_FALSE(pcre2.empty()) << "a class that holds nothing asks nothing";
    const std::string& standalone = spelling->standalone;
    const std::string re2_alone = standalone == spelling->members ? "[" + standalone + "]"
                                  : standalone.starts_with('[')   ? standalone
                                                                  : "(?:" + standalone + ")";
    expect_same(pcre2, alone, re2.of(re2_alone), re2_alone);
    if (spelling->members.empty()) continue;
    // PCRE2 matches a property inside a bracket by other code than outside one.
    const CodePoints in_bracket = posix ? pcre2 : pcre2_code_points("[" + item + "]");
    const std::string members = "[" + spelling->members + "]";
    const std::string non_members = "[^" + spelling->members + "]";
    expect_same(in_bracket, "[" + item + "]", re2.of(members), members);
    expect_same(in_bracket.complement(), "[^" + item + "]", re2.of(non_members), non_members);
  }
}

TEST(UnicodeClassTest, MembersBesideOthersInABracket) {
  // Members are pasted beside other members and ranges, so they must not reach into them.
  for (const char* item : {"\\S", "\\D", "\\p{Lu}", "[:^space:]", "\\P{L}"}) {
    SCOPED_TRACE(item);
    const auto spelling = unicode_class_spelling(item);
    ASSERT_TRUE(spelling.has_value());
    ASSERT_FALSE(spelling->members.empty());
    expect_same(fmt::format("[a-c{}\\x{{3000}}-]", item),
                fmt::format("[a-c{}\\x{{3000}}-]", spelling->members));
  }
}

TEST(UnicodeClassTest, StandaloneFormIsOneAtom) {
  // A quantifier after the item applies to all of it: "\W{2}" is two non-word characters.
  for (const auto& [item, two] :
       std::vector<std::pair<std::string, std::string>>{{"\\w", "éa"},
                                                        {"\\W", "!?"},
                                                        {"\\p{C}", "\x01\x02"},
                                                        {"[:graph:]", "éa"},
                                                        {"\\P{Cn}", "ab"}}) {
    SCOPED_TRACE(item);
    const auto spelling = unicode_class_spelling(item);
    ASSERT_TRUE(spelling.has_value());
    const RE2 re("\\A" + spelling->standalone + "{2}\\z");
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_TRUE(RE2::FullMatch(two, re)) << spelling->standalone;
  }
}

TEST(UnicodeClassTest, ItemsWithoutASpelling) {
  for (const char* item : {"\\p{Greek}",     // PCRE2: the script extension; RE2: the script
                           "\\p{sc=Greek}",  // scripts are not spelled at all
                           "\\p{scx:Latin}",
                           "\\p{Alphabetic}",
                           "\\p{bidi_class=L}",
                           "\\p{Letter}",
                           "\\pLu",  // \pL followed by "u"
                           "\\p{^}",
                           "\\p{}",
                           "\\p{L",
                           "\\p",
                           "\\P{ ^Lu}",
                           "\\b",
                           "\\B",
                           "\\X",
                           "\\R",
                           "\\N",
                           "\\x",
                           "w",
                           "[:alpha]",
                           "[:Alpha:]",
                           "[::]",
                           "[:^:]",
                           "[alpha]"}) {
    EXPECT_FALSE(unicode_class_spelling(item).has_value()) << item;
  }
}

TEST(UnicodeClassTest, WhyTheSpellingsLeaveCodePointsOut) {
  // RE2's tables are of a later Unicode than PCRE2's: the plain properties differ at the
  // characters added since, and the script extension is not the script. If one of these
  // starts to agree, the libraries have moved and the table's corrections are due a look.
  for (const auto& [pcre2_atom, re2_atom] : std::vector<std::pair<std::string, std::string>>{
           {"\\p{L}", "\\p{L}"}, {"\\d", "\\p{Nd}"}, {"\\p{Greek}", "\\p{Greek}"}}) {
    EXPECT_NE(pcre2_code_points(pcre2_atom), re2_code_points(re2_atom)) << pcre2_atom;
  }
}

}  // namespace
}  // namespace kavro::tools
