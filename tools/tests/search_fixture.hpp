// Small helpers for the search tests: a workspace to build trees in, walking them, calling a
// tool there, and asking git (when it is installed) what it ignores.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kavro/support/unique_fd.hpp"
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

// For calls that would block on a FIFO without the guards against it: the call runs aside,
// and when it has not answered by the deadline the FIFOs get a writer that goes away, so the
// test fails instead of hanging. The deadline leaves room for a sanitizer build on a busy
// machine.
inline std::expected<ToolOutput, ToolError> answers_at_once(
    const std::function<std::expected<ToolOutput, ToolError>()>& call,
    const std::vector<std::filesystem::path>& fifos) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on a FIFO";
    for (const auto& fifo : fifos) {
      support::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
  }
  return pending.get();
}

inline void touch(const std::filesystem::path& path, std::string_view text = {}) {
  testsupport::write_file(path, text);
}

// Regular files and symbolic links the walk yields, as relative path texts in walk order.
inline std::vector<std::string> walked_files(const std::filesystem::path& root,
                                             bool with_links = false, WalkLimits limits = {}) {
  std::vector<std::string> out;
  WorkspaceWalk walk(root, limits);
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

// A chain of folders whose path is longer than the system takes in one call (PATH_MAX), built
// and removed with *at calls through one handle at a time, so that neither its length nor its
// depth gets in the way of the test itself.
class DeepFolder {
 public:
  // Folders of `name_size` characters below `base` until their chain is `length` long.
  DeepFolder(const std::filesystem::path& base, std::size_t length, std::size_t name_size) {
    names_.reserve(length / (name_size + 1) + 1);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (relative_.size() < length) {
      const std::string name(name_size, static_cast<char>('a' + names_.size() % 26));
      if (!relative_.empty()) relative_ += '/';
      relative_ += name;
      ::mkdirat(fd, name.c_str(), 0755);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      names_.push_back(name);
    }
    bottom_ = fd;
  }
  // Removes the chain and whatever was put into it.
  ~DeepFolder() {
    int fd = bottom_;
    for (std::size_t i = names_.size(); i-- > 0;) {
      clear(fd);
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ::unlinkat(parent, names_[i].c_str(), AT_REMOVEDIR);
      fd = parent;
    }
    ::close(fd);
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The chain below the base, "aa/bb/..."; its first `levels` folders with prefix(levels).
  [[nodiscard]] const std::string& relative() const { return relative_; }
  [[nodiscard]] std::string prefix(std::size_t levels) const {
    std::string out;
    for (std::size_t i = 0; i < levels && i < names_.size(); ++i) {
      if (i > 0) out += '/';
      out += names_[i];
    }
    return out;
  }
  [[nodiscard]] std::size_t depth() const { return names_.size(); }
  // A new handle on the folder `levels` down the chain (0: the base), reached a name at a time.
  [[nodiscard]] int open_level(std::size_t levels) const {
    int at = ::openat(bottom_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = names_.size(); i > levels; --i) {
      const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = up;
    }
    return at;
  }
  // A handle on the deepest folder.
  [[nodiscard]] int bottom() const { return bottom_; }

 private:
  static void clear(int dir) {
    DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [name, is_dir] : entries) {
      if (is_dir) {
        const int sub =
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          clear(sub);
          ::close(sub);
        }
      }
      ::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
    }
  }

  std::vector<std::string> names_;
  std::string relative_;
  int bottom_ = -1;
};

// Lets permission bits bind for this process even when it runs as root, by giving up the
// capabilities that override them. For the rest of the process: call it in a child, such as
// the one of a death test.
inline void drop_permission_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  (void)::syscall(SYS_capset, &header, data);
}

// Takes every permission away, so that `path` cannot be read once permission bits bind (see
// drop_permission_override). The temporary folder gives them back before it is removed.
inline void lock(const std::filesystem::path& path) { ::chmod(path.c_str(), 0); }

// For a death test's statement: writes the call's error text (or "ok: " and its answer) to
// standard error and ends the child, which the death test then matches.
inline void exit_with(const std::expected<ToolOutput, ToolError>& out) {
  std::fprintf(stderr, "%s\n",
               out ? ("ok: " + out->content).c_str() : out.error().message().c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kavro::tools::testing
