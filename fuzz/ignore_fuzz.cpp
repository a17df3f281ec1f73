// The ignore-file rules on arbitrary text and paths. The rules are filed by shape in hash
// tables, and only the leftover wildcard rules are tried, so the decision of a whole file is
// never a plain walk over its rules; two oracles hold it to one.
// - The last matching rule decides: a file's answer for a path is the answer of its last line
//   that, read as a file of its own, matches the path (none when no line does).
// - A simple line (no negation, comment, quoting or trailing blank) read alone decides exactly
//   as its pattern matches the plain way (IgnorePattern::matches_plainly, every position of the
//   pattern kept, nothing turned away first), and as the pattern alone matches: against the
//   path when it holds a "/" before its end, else against the name; folders only when it ends
//   in "/".
// Input: the rules, then "\n--\n", then one path a line ("a/b" a file, "a/b/" a folder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "search_ignore.hpp"

namespace {

using kavro::tools::IgnoreFile;
using kavro::tools::IgnoreMatch;
using kavro::tools::IgnorePattern;

struct Entry {
  std::string_view path;
  std::string_view name;
  bool is_dir;
};

std::vector<Entry> read_entries(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view path = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const bool is_dir = path.ends_with('/');
    if (is_dir) path.remove_suffix(1);
    // The walk names entries by plain relative paths: no empty component, no leading "/".
    if (path.empty() || path.starts_with('/') || path.ends_with('/') ||
        path.find("//") != std::string_view::npos) {
      continue;
    }
    const auto slash = path.rfind('/');
    entries.push_back(
        {path, slash == std::string_view::npos ? path : path.substr(slash + 1), is_dir});
  }
  return entries;
}

// The lines of `rules`, each with its own line end, as the file holds them.
std::vector<std::string_view> lines_of(std::string_view rules) {
  std::vector<std::string_view> lines;
  while (!rules.empty()) {
    const auto end = rules.find('\n');
    const std::size_t size = end == std::string_view::npos ? rules.size() : end + 1;
    lines.push_back(rules.substr(0, size));
    rules.remove_prefix(size);
  }
  return lines;
}

// What a simple line alone must decide, or nothing when the line is not simple.
bool simple_line_verdict(std::string_view line, const Entry& entry, IgnoreMatch& verdict) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty() || line.front() == '!' || line.front() == '#' ||
      line.find_first_of("\\\r") != std::string_view::npos || line.back() == ' ' ||
      line.back() == '\t' || line.starts_with("\xEF\xBB\xBF") || line.starts_with("//")) {
    return false;
  }
  const bool dir_only = line.ends_with('/');
  if (dir_only) line.remove_suffix(1);
  if (line.empty() || line.ends_with('/')) return false;
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty()) return false;
  const std::string_view text = anchored ? entry.path : entry.name;
  const bool plainly = IgnorePattern::matches_plainly(line, text);
  if (IgnorePattern(line).matches(text) != plainly) std::abort();
  const bool matches = (!dir_only || entry.is_dir) && plainly;
  verdict = matches ? IgnoreMatch::kIgnore : IgnoreMatch::kNone;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  kavro::fuzz::FuzzInput input(data, size);
  const std::string_view rules = input.until("\n--\n");
  const std::vector<Entry> entries = read_entries(input.rest());
  const IgnoreFile whole = IgnoreFile::parse(rules);
  // Past the limit the file leaves rules out on purpose: no longer a plain walk.
  if (whole.dropped_rules() > 0) return 0;

  std::vector<IgnoreFile> singles;
  const std::vector<std::string_view> lines = lines_of(rules);
  // A byte-order mark counts only at the start of the file, but would at the start of a line
  // read alone.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("\xEF\xBB\xBF")) return 0;
  }
  singles.reserve(lines.size());
  for (const std::string_view line : lines) singles.push_back(IgnoreFile::parse(line));

  for (const Entry& entry : entries) {
    IgnoreMatch expected = IgnoreMatch::kNone;
    for (std::size_t i = singles.size(); i-- > 0;) {
      const IgnoreMatch alone = singles[i].match(entry.path, entry.name, entry.is_dir);
      IgnoreMatch simple;
      if (simple_line_verdict(lines[i], entry, simple) && simple != alone) std::abort();
      if (expected == IgnoreMatch::kNone && alone != IgnoreMatch::kNone) expected = alone;
    }
    if (whole.match(entry.path, entry.name, entry.is_dir) != expected) std::abort();
  }
  return 0;
}
