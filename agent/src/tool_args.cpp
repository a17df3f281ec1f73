// Models sometimes call a file tool with empty arguments while the file's name stands in
// the text they wrote in the same answer; this recovers that name.
#include "kavro/agent/tool_args.hpp"

#include <fmt/format.h>

#include <array>

#include "agent_log.hpp"
#include "kavro/llm/logging.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::agent {
namespace {

constexpr std::array<std::string_view, 21> kExtensions = {
    "md", "rs",   "toml", "json", "txt", "yml", "yaml", "js", "ts",  "tsx", "py",
    "go", "java", "c",    "cpp",  "h",   "css", "html", "sh", "xml", "sql"};

bool is_path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/';
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Trims every byte that is not a path character from both ends. Non-path bytes include
// every byte of a multi-byte character, so the cut never splits one.
std::string_view trim_non_path(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && !is_path_char(s[b])) ++b;
  while (e > b && !is_path_char(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Start of the word that ends at `end`: right after the nearest separator before it
// (white space in the Unicode sense, a quote or a backtick). Scans backwards so a long
// text with many candidates stays linear per candidate.
std::size_t word_start(std::string_view text, std::size_t end) {
  static constexpr std::array<std::string_view, 18> kWideSeparators = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  for (std::size_t i = end; i > 0; --i) {
    const char c = text[i - 1];
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '"' || c == '\'' || c == '`') return i;
    if (static_cast<unsigned char>(c) < 0x80) continue;
    const std::string_view before = text.substr(0, i);
    if (before.ends_with("\xE3\x80\x80")) return i;
    for (const std::string_view sep : kWideSeparators) {
      if (before.ends_with(sep)) return i;
    }
  }
  return 0;
}

}  // namespace

bool looks_like_path(std::string_view candidate) {
  return !candidate.empty() && candidate.size() <= 512 &&
         candidate.find('.') != std::string_view::npos && !candidate.starts_with("http") &&
         candidate.find("..") == std::string_view::npos;
}

std::optional<std::string> find_path_in_text(std::string_view text) {
  const std::size_t open = text.find('`');
  if (open != std::string_view::npos) {
    const std::size_t close = text.find('`', open + 1);
    if (close != std::string_view::npos) {
      const std::string_view candidate = trim_non_path(text.substr(open + 1, close - open - 1));
      if (looks_like_path(candidate)) return std::string(candidate);
    }
  }
  for (const std::string_view ext : kExtensions) {
    const std::string needle = fmt::format(".{}", ext);
    std::size_t from = 0;
    while (true) {
      const std::size_t at = text.find(needle, from);
      if (at == std::string_view::npos) break;
      from = at + needle.size();
      const std::size_t end = at + needle.size();
      // An extension counts only where it ends the word: "main.cpp" must not be taken
      // as "main.c", nor "notes.mdx" as "notes.md".
      if (end < text.size() && is_ascii_alnum(text[end])) continue;
      const std::size_t start = word_start(text, at);
      const std::string_view candidate = trim_non_path(text.substr(start, end - start));
      if (looks_like_path(candidate)) return std::string(candidate);
    }
  }
  return std::nullopt;
}

nlohmann::json repair_tool_arguments(std::string_view tool_name, std::string_view assistant_text,
                                     nlohmann::json arguments) {
  if (tool_name != "read" && tool_name != "edit" && tool_name != "write") return arguments;
  if (arguments.is_object()) {
    const auto it = arguments.find("path");
    if (it != arguments.end() && it->is_string()) return arguments;
  }
  auto path = find_path_in_text(assistant_text);
  if (!path) return arguments;
  if (tool_name == "read") {
    kToolArgsLog.warn(
        "inferred read path from assistant text (model sent empty tool arguments) path={}", *path);
  } else {
    kToolArgsLog.warn("inferred path from assistant text path={} tool={}", *path, tool_name);
  }
  return nlohmann::json{{"path", std::move(*path)}};
}

std::string log_preview(std::string_view text, std::size_t max_bytes) {
  return llm::truncate_for_log(text, max_bytes);
}

std::string text_or_none(const std::optional<std::string>& text, std::size_t max_bytes) {
  return text ? log_preview(*text, max_bytes) : std::string("<none>");
}

}  // namespace kavro::agent
