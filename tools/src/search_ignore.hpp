// Ignore-file rules as git reads them: the pattern dialect of .gitignore (and .ignore) files,
// the rule parser and the "last matching rule wins" decision of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tools {

// One ignore pattern in git's wildcard dialect, where "*", "?" and bracket sets never match
// "/", "**" between slashes spans directories, and "\" quotes the next character. A
// malformed pattern (an open bracket set, an unknown [:class:], a trailing "\") matches
// nothing. Immutable; matching is linear in the text.
class IgnorePattern {
 public:
  explicit IgnorePattern(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t {
    kChar,         // one code point
    kAnyChar,      // "?"
    kStar,         // "*": any run without "/"
    kDirectories,  // "**/": nothing, or any run ending in "/"
    kEverything,   // a final "/**" or a lone "**": any run at all
    kClass,        // [...]
  };
  struct Token {
    Kind kind;
    bool negated = false;
    char32_t ch = 0;
    std::uint32_t first = 0;  // Class: members in items_[first, last)
    std::uint32_t last = 0;
  };
  struct ClassItem {
    char32_t low;
    char32_t high;
    int named;  // 0: a range; otherwise one of the [:name:] classes
  };

  [[nodiscard]] bool class_matches(const Token& token, char32_t c) const;

  bool never_ = false;
  std::vector<Token> tokens_;
  std::vector<ClassItem> items_;
  // Fast paths for the common shapes "name" and "*.ext".
  std::optional<std::string> literal_;
  std::optional<std::string> suffix_;
};

enum class IgnoreMatch : std::uint8_t { kNone, kIgnore, kWhitelist };

struct IgnoreRule {
  IgnorePattern pattern;
  bool negated = false;   // "!pattern": re-include
  bool dir_only = false;  // "pattern/": directories only
  bool anchored = false;  // holds a "/": matched against the path below the file's folder
};

// The rules of one ignore file. Immutable after parsing.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // Lines as git reads them: "\r\n" endings, a leading byte-order mark, "#" comments,
  // unescaped trailing spaces dropped, "!" negation, a trailing "/" for directories only.
  [[nodiscard]] static IgnoreFile parse(std::string_view text);

  [[nodiscard]] bool empty() const { return rules_.empty(); }
  [[nodiscard]] bool has_anchored() const { return has_anchored_; }

  // `path` is the entry's path relative to the folder the file applies to ("a/b.txt");
  // `name` its last component. The last rule that matches decides.
  [[nodiscard]] IgnoreMatch match(std::string_view path, std::string_view name, bool is_dir) const;

 private:
  std::vector<IgnoreRule> rules_;
  bool has_anchored_ = false;
};

}  // namespace kavro::tools
