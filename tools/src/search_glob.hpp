// The glob dialect of the glob and grep tools: "?", "*", "**" as a whole path component and
// bracket sets, matched against a workspace-relative path text where every wildcard also
// crosses "/". Patterns come from the model, so matching runs in time linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tools {

// A rejected glob pattern. reason is one of the three fixed texts below.
struct GlobError {
  std::size_t position = 0;  // approximate character index
  std::string_view reason;

  // "Pattern syntax error near position {position}: {reason}"
  [[nodiscard]] std::string message() const;
};

inline constexpr std::string_view kGlobWildcardsReason =
    "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobRecursiveReason =
    "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobRangeReason = "invalid range pattern";

// A compiled pattern; immutable, safe to share between threads.
class GlobPattern {
 public:
  [[nodiscard]] static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // Case-sensitive, code point by code point; `text` is valid UTF-8 (a relative path text).
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t { kChar, kAnyChar, kAnySequence, kAnyRecursive, kWithin, kExcept };
  struct Token {
    Kind kind;
    char32_t ch = 0;          // Char
    std::uint32_t first = 0;  // Within/Except: index range into ranges_
    std::uint32_t last = 0;
  };
  struct Range {
    char32_t low;
    char32_t high;
  };

  [[nodiscard]] bool in_set(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
  // nullable_from_[i]: tokens i.. can all match the empty text.
  std::vector<bool> nullable_from_;
};

}  // namespace kavro::tools
