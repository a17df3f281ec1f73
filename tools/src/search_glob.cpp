// Glob compilation and matching. Matching simulates the pattern as a set of positions (one
// pass over the text), so no pattern can make it backtrack exponentially.
#include "search_glob.hpp"

#include <fmt/format.h>

#include "kavro/support/utf8.hpp"
#include "search_bitset.hpp"

namespace kavro::tools {

std::string GlobError::message() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < pattern.size();)
    chars.push_back(support::decode_utf8(pattern, pos));

  GlobPattern out;
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      out.tokens_.push_back({Kind::kAnyChar});
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return std::unexpected(GlobError{start + 2, kGlobWildcardsReason});
      if (count == 1) {
        out.tokens_.push_back({Kind::kAnySequence});
        continue;
      }
      // "**" stands for whole path components only: "a/**/b", "**/b", "a/**".
      if (start != 0 && chars[start - 1] != U'/') {
        return std::unexpected(GlobError{start - 1, kGlobRecursiveReason});
      }
      if (i < n) {
        if (chars[i] != U'/') return std::unexpected(GlobError{i, kGlobRecursiveReason});
        ++i;  // the separator belongs to the recursive wildcard
      }
      if (out.tokens_.empty() || out.tokens_.back().kind != Kind::kAnyRecursive) {
        out.tokens_.push_back({Kind::kAnyRecursive});
      }
    } else if (c == U'[') {
      // The set must hold at least one character before its closing bracket, so "]" right
      // after the opening bracket (or after "!") is a member.
      const bool negated = i + 1 < n && chars[i + 1] == U'!';
      const std::size_t body = negated ? i + 2 : i + 1;
      std::size_t close = std::u32string::npos;
      if (body < n) {
        for (std::size_t k = body + 1; k < n; ++k) {
          if (chars[k] == U']') {
            close = k;
            break;
          }
        }
      }
      if (close == std::u32string::npos) return std::unexpected(GlobError{i, kGlobRangeReason});
      Token token{negated ? Kind::kExcept : Kind::kWithin};
      token.first = static_cast<std::uint32_t>(out.ranges_.size());
      for (std::size_t k = body; k < close;) {
        if (k + 2 < close && chars[k + 1] == U'-') {
          out.ranges_.push_back({chars[k], chars[k + 2]});
          k += 3;
        } else {
          out.ranges_.push_back({chars[k], chars[k]});
          k += 1;
        }
      }
      token.last = static_cast<std::uint32_t>(out.ranges_.size());
      out.tokens_.push_back(token);
      i = close + 1;
    } else {
      out.tokens_.push_back({Kind::kChar, c});
      ++i;
    }
  }

  out.nullable_from_.assign(out.tokens_.size() + 1, true);
  for (std::size_t k = out.tokens_.size(); k-- > 0;) {
    const Kind kind = out.tokens_[k].kind;
    out.nullable_from_[k] =
        out.nullable_from_[k + 1] && (kind == Kind::kAnySequence || kind == Kind::kAnyRecursive);
  }
  return out;
}

bool GlobPattern::in_set(const Token& token, char32_t c) const {
  for (std::uint32_t k = token.first; k < token.last; ++k) {
    if (ranges_[k].low <= c && c <= ranges_[k].high) return true;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::size_t n = tokens_.size();
  // A wildcard may match nothing.
  const auto skippable = [&](std::size_t i) {
    return tokens_[i].kind == Kind::kAnySequence || tokens_[i].kind == Kind::kAnyRecursive;
  };
  const auto step = [&](std::size_t i, char32_t c, auto& advance, StateSet& next) {
    const Token& token = tokens_[i];
    switch (token.kind) {
      case Kind::kChar:
        if (c == token.ch) advance(i + 1);
        break;
      case Kind::kAnyChar:
        advance(i + 1);
        break;
      case Kind::kWithin:
        if (in_set(token, c)) advance(i + 1);
        break;
      case Kind::kExcept:
        if (!in_set(token, c)) advance(i + 1);
        break;
      case Kind::kAnySequence:
        advance(i);
        break;
      case Kind::kAnyRecursive:
        // Only a whole component may be swallowed: what follows starts after a "/".
        next.set(i);
        if (c == U'/') advance(i + 1);
        break;
    }
  };
  const std::optional<StateSet> reached = simulate_positions(n, text, skippable, step);
  if (!reached) return false;

  bool matched = reached->test(n);
  // A recursive wildcard may also take the rest of the text when nothing but wildcards follows.
  reached->for_each([&](std::size_t i) {
    if (i < n && tokens_[i].kind == Kind::kAnyRecursive && nullable_from_[i + 1]) matched = true;
  });
  return matched;
}

}  // namespace kavro::tools
