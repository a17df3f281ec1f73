// Small helpers for the search tests: a workspace to build trees in, walking them, calling a
// tool there, and asking git (when it is installed) what it ignores.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/tool.hpp"
#include "search_walk.hpp"

namespace kavro::tools::testing {

// A temporary HOME with an empty workspace folder `ws_`.
class WorkspaceTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ws_ = root() / "ws";
    std::filesystem::create_directories(ws_);
  }

  // `tool` called in the workspace, without configuration or approver.
  std::expected<ToolOutput, ToolError> run_tool(const Tool& tool, const nlohmann::json& args,
                                                std::stop_token stop = {}) const {
    return tool.execute(args, ToolContext{ws_, nullptr, nullptr}, std::move(stop));
  }
  // The text of a call that must succeed with no error flag ("" when it fails).
  std::string run_tool_ok(const Tool& tool, const nlohmann::json& args) const {
    auto out = run_tool(tool, args);
    EXPECT_TRUE(out.has_value()) << args << ": " << (out ? "" : out.error().message());
    if (!out) return "";
    EXPECT_FALSE(out->is_error) << args << ": " << out->content;
    return out->content;
  }

  std::filesystem::path ws_;
};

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
    if (step == WorkspaceWalk::Step::kEnd) break;
    if (step == WorkspaceWalk::Step::kError) {
      ADD_FAILURE() << "walk error: " << walk.error();
      break;
    }
    const auto type = walk.entry().type;
    if (type == EntryType::kFile || (with_links && type == EntryType::kSymlink)) {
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

// A chain of folders so deep that a name added at its bottom makes a path longer than the
// system allows: opening that path fails even for root, which permission bits cannot do.
// Built and removed with *at calls, since whole-path calls fail down there.
class DeepFolder {
 public:
  static constexpr std::size_t kLongName = 250;

  explicit DeepFolder(const std::filesystem::path& base) {
    std::size_t length = base.string().size();
    fds_.push_back(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (length + 2 < 3990) {
      const std::size_t size = std::min<std::size_t>(200, 3990 - length - 1);
      const std::string name(size, static_cast<char>('a' + names_.size() % 26));
      ::mkdirat(fds_.back(), name.c_str(), 0755);
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      names_.push_back(name);
      length += 1 + size;
    }
  }
  ~DeepFolder() {
    for (const auto& [name, is_dir] : added_) {
      ::unlinkat(fds_.back(), name.c_str(), is_dir ? AT_REMOVEDIR : 0);
    }
    for (std::size_t i = names_.size(); i-- > 0;) {
      ::close(fds_[i + 1]);
      ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // A file or folder at the bottom whose full path is too long to open.
  void add_unreachable_file(std::string_view content) {
    const std::string name(kLongName, 'f');
    const int fd = ::openat(fds_.back(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, content.data(), content.size());
      ::close(fd);
    }
    added_.emplace_back(name, false);
  }
  void add_unreachable_folder() {
    const std::string name(kLongName, 'd');
    ::mkdirat(fds_.back(), name.c_str(), 0755);
    added_.emplace_back(name, true);
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, bool>> added_;
};

}  // namespace kavro::tools::testing
