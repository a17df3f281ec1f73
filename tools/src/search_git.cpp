// Locating git's exclude files without running git: a small reader for the one setting of
// git's configuration format that the walk needs.
#include "search_git.hpp"

#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "kavro/support/regular_file.hpp"

namespace kavro::tools {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first line of a small pointer file such as ".git" or "commondir", trimmed.
std::string_view first_line(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  return trim_ascii(s.substr(0, s.find('\n')));
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string join(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

// The value part of "key = value": quotes removed, escapes resolved, an unquoted comment cut.
// `text` starts right after the "=" and may run over continued lines.
std::string parse_value(std::string_view text, std::size_t& consumed) {
  std::string out;
  std::size_t pending_space = 0;  // unquoted white space kept only when more value follows
  bool quoted = false;
  bool started = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') break;
    if (!quoted && (c == '#' || c == ';')) {
      while (i < text.size() && text[i] != '\n') ++i;
      break;
    }
    if (!quoted && is_space(c)) {
      if (started) ++pending_space;
      continue;
    }
    if (pending_space > 0) {
      out.append(pending_space, ' ');
      pending_space = 0;
    }
    if (c == '"') {
      quoted = !quoted;
      started = true;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      if (e == '\n') continue;  // line continuation
      started = true;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          if (!out.empty()) out.pop_back();
          break;
        default:
          out += e;
          break;
      }
      continue;
    }
    started = true;
    out += c;
  }
  consumed = i;
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_text_file(const std::string& path) {
  return read_text_file_at(AT_FDCWD, path, /*follow_link=*/true);
}

std::expected<std::string, std::error_code> read_text_file_at(int dir, const std::string& path,
                                                              bool follow_link) {
  return support::read_regular_file_at(dir, path.c_str(), follow_link, kRulesFileLimit);
}

std::expected<std::string, std::error_code> read_listed_text_file_at(int dir,
                                                                     const std::string& name) {
  return support::read_listed_regular_file_at(dir, name.c_str(), kRulesFileLimit);
}

std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> result;
  bool in_core = false;
  std::size_t pos = 0;
  const auto skip_line = [&] {
    while (pos < text.size() && text[pos] != '\n') ++pos;
  };
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n' || is_space(c)) {
      ++pos;
    } else if (c == '#' || c == ';') {
      skip_line();
    } else if (c == '[') {
      const std::size_t close = text.find_first_of("]\n", pos);
      if (close == std::string_view::npos || text[close] != ']') {
        skip_line();
        continue;
      }
      // "[core]" only: "[core \"x\"]" and "[core.x]" are other sections.
      in_core = lower_ascii(trim_ascii(text.substr(pos + 1, close - pos - 1))) == "core";
      pos = close + 1;
    } else {
      const std::size_t key_start = pos;
      while (pos < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[pos])) != 0 || text[pos] == '-')) {
        ++pos;
      }
      const std::string key = lower_ascii(text.substr(key_start, pos - key_start));
      while (pos < text.size() && is_space(text[pos])) ++pos;
      if (key.empty() || pos >= text.size() || text[pos] != '=') {
        skip_line();  // a bare boolean key or something unreadable
        continue;
      }
      std::size_t consumed = 0;
      std::string value = parse_value(text.substr(pos + 1), consumed);
      pos += 1 + consumed;
      if (in_core && key == "excludesfile") result = std::move(value);
    }
  }
  return result;
}

std::string git_exclude_file(int dir, const std::string& work_tree) {
  const std::string dot_git = join(work_tree, ".git");
  std::string git_dir = dot_git;
  // The pointer files may be links, as git allows; only a regular file is read either way.
  if (auto content = read_text_file_at(dir, dot_git, /*follow_link=*/true)) {
    // A ".git" file points at the real git folder (linked work trees, submodules).
    const std::string_view text = first_line(*content);
    if (text.starts_with("gitdir:")) {
      const std::string target(trim_ascii(text.substr(7)));
      git_dir = target.starts_with('/') ? target : join(work_tree, target);
    }
  }
  if (auto common = read_text_file_at(dir, join(git_dir, "commondir"), /*follow_link=*/true)) {
    const std::string target(first_line(*common));
    if (!target.empty()) git_dir = target.starts_with('/') ? target : join(git_dir, target);
  }
  return join(git_dir, "info/exclude");
}

std::optional<std::string> git_global_excludes_file() {
  const auto home = env("HOME");
  const auto xdg = env("XDG_CONFIG_HOME");
  std::optional<std::string> xdg_git;
  if (xdg) {
    xdg_git = join(*xdg, "git");
  } else if (home) {
    xdg_git = join(*home, ".config/git");
  }

  std::optional<std::string> setting;
  if (xdg_git) {
    if (auto text = read_text_file(join(*xdg_git, "config"))) {
      if (auto v = excludes_file_setting(*text)) setting = v;
    }
  }
  if (home) {
    if (auto text = read_text_file(join(*home, ".gitconfig"))) {
      if (auto v = excludes_file_setting(*text)) setting = v;
    }
  }
  if (setting) {
    if (setting->starts_with("~/")) {
      if (!home) return std::nullopt;
      return join(*home, setting->substr(2));
    }
    return setting->empty() ? std::nullopt : setting;
  }
  if (xdg_git) return join(*xdg_git, "ignore");
  return std::nullopt;
}

}  // namespace kavro::tools
