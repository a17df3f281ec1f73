// Path arguments of the file tools are resolved like `realpath -m`: every symbolic link is
// followed (dangling ones too), ".." after a missing component is taken lexically, and the
// result must stay under the canonical workspace root, however deep or long the path. Checking the
// text alone would let a link inside the workspace lead a write outside it.
#include "kavro/tools/workspace_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kavro/support/unique_fd.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;

// Matches the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Resolves path components one at a time through a handle on the folder reached so far, so no
// lookup ever takes more than one name and a path resolves the same at any depth or length.
class Resolver {
 public:
  // Starts at the file system root.
  Resolver() : at_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  // Resolves `pending` on top of path(). False when links loop or nest too deeply.
  bool resolve(std::deque<std::string> pending) {
    int links = 0;
    while (!pending.empty()) {
      std::string comp = std::move(pending.front());
      pending.pop_front();
      if (comp == ".") continue;
      if (comp == "..") {
        const auto slash = path_.rfind('/');
        path_.erase(slash == 0 ? 1 : slash);
        if (lost_) continue;
        // Back out of the missing part: once it is all undone, path_ names what at_ holds
        // again, and the components after it are looked up (and their links followed) anew.
        if (missing_ > 0) {
          --missing_;
          continue;
        }
        if (at_file_) {
          at_file_ = false;  // back in the folder that holds the file
        } else {
          // path_ has no links, so the folder's ".." is its parent by name too.
          at_.reset(::openat(at_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
          lost_ = !at_;
        }
        continue;
      }
      std::string next = path_ == "/" ? "/" + comp : path_ + "/" + comp;
      if (missing_ > 0) {
        ++missing_;
      } else if (!lost_) {
        struct stat st {};
        if (at_file_ || !at_ || ::fstatat(at_.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          missing_ = 1;
        } else if (S_ISLNK(st.st_mode)) {
          if (++links > kMaxLinks) return false;
          auto target = read_link(comp, st);
          if (!target) return false;
          auto parts = split_components(*target);
          pending.insert(pending.begin(), parts.begin(), parts.end());
          if (!target->empty() && target->front() == '/') {
            path_ = "/";
            at_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          }
          continue;
        } else if (S_ISDIR(st.st_mode)) {
          at_.reset(
              ::openat(at_.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          lost_ = !at_;  // it changed since the look: take the rest as it is written
        } else {
          at_file_ = true;
        }
      }
      path_ = std::move(next);
    }
    return true;
  }

  // Canonical and absolute up to the first component that does not exist.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::optional<std::string> read_link(const std::string& name, const struct stat& st) const {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(at_.get(), name.c_str(), target.data(), target.size());
    // A link that changed under us is read again with a larger buffer.
    while (n >= static_cast<ssize_t>(target.size())) {
      target.resize(target.size() * 2);
      n = ::readlinkat(at_.get(), name.c_str(), target.data(), target.size());
    }
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  std::string path_ = "/";
  support::UniqueFd at_;  // the folder path_ names (the one holding it when at_file_)
  bool at_file_ = false;  // path_ names an existing entry that is not a folder
  // Components of path_ from the first one that does not exist on: they are taken as written
  // until a ".." takes them back off.
  std::size_t missing_ = 0;
  // A folder could not be opened again: the rest of the path is taken as written.
  bool lost_ = false;
};

bool is_under(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  if (path.substr(0, base.size()) != base) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::expected<WorkspaceLocation, ToolError> resolve_workspace_location(const fs::path& root,
                                                                       std::string_view path) {
  auto refuse = [&] { return std::unexpected(ToolError::path_not_allowed(std::string(path))); };
  if (path.find('\0') != std::string_view::npos) return refuse();
  if (!path.empty() && path.front() == '/') return refuse();
  const auto parts = split_components(path);
  for (const auto& part : parts) {
    if (part == "..") return refuse();
  }
  std::error_code ec;
  const fs::path absolute = root.is_absolute() ? root : fs::absolute(root, ec);
  if (ec) return refuse();
  Resolver resolver;
  const auto root_parts = split_components(absolute.native());
  if (!resolver.resolve({root_parts.begin(), root_parts.end()})) return refuse();
  std::string base = resolver.path();
  if (!resolver.resolve({parts.begin(), parts.end()})) return refuse();
  const std::string& resolved = resolver.path();
  if (!is_under(resolved, base)) return refuse();
  std::string relative = resolved.substr(base.size());
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return WorkspaceLocation{std::move(base), std::move(relative)};
}

std::expected<fs::path, ToolError> resolve_workspace_path(const fs::path& root,
                                                          std::string_view path) {
  auto location = resolve_workspace_location(root, path);
  if (!location) return std::unexpected(std::move(location.error()));
  if (location->relative.empty()) return fs::path(std::move(location->root));
  return fs::path(location->root) / location->relative;
}

}  // namespace kavro::tools
