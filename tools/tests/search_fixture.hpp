// Small helpers for the search tests: building trees on disk, walking them, and asking git
// (when it is installed) what it ignores.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "search_walk.hpp"

namespace kavro::tools::testing {

inline void touch(const std::filesystem::path& path, std::string_view text = {}) {
  testsupport::write_file(path, text);
}

// Regular files and symbolic links the walk yields, as relative path texts in walk order.
inline std::vector<std::string> walked_files(const std::filesystem::path& root,
                                             bool with_links = false) {
  std::vector<std::string> out;
  WorkspaceWalk walk(root);
  while (true) {
    const auto step = walk.next();
    if (step == WorkspaceWalk::Step::End) break;
    if (step == WorkspaceWalk::Step::Error) {
      ADD_FAILURE() << "walk error: " << walk.error();
      break;
    }
    const auto type = walk.entry().type;
    if (type == EntryType::File || (with_links && type == EntryType::Symlink)) {
      out.push_back(relative_path_text(walk.entry().rel));
    }
  }
  return out;
}

inline std::set<std::string> as_set(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Output of a shell command run in `dir` with the system git configuration switched off.
inline std::string run_in(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && GIT_CONFIG_NOSYSTEM=1 " + command;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

inline std::vector<std::string> split_lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find(sep, pos), text.size());
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace kavro::tools::testing
