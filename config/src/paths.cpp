// Per-user directories by the XDG rules, home-relative paths and the project-root search.
#include "kavro/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/support/utf8.hpp"

namespace fs = std::filesystem;

namespace kavro::config {
namespace {

std::optional<fs::path> password_db_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pwd {};
  struct passwd* result = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &pwd, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(result->pw_dir);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path base_dir(const char* xdg_name, const char* home_relative) {
  if (auto xdg = absolute_env_path(xdg_name)) return *xdg;
  if (auto home = home_dir()) return *home / home_relative;
  return fs::path(home_relative);
}

// True when `path` names an entry whose status can be read and passes `test`; an entry that
// cannot be examined counts as absent.
template <typename Test>
bool entry_is(const fs::path& path, Test test) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && test(status);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home);
  }
  return password_db_home();
}

fs::path config_dir() { return base_dir("XDG_CONFIG_HOME", ".config") / "kavro"; }

fs::path data_dir() { return base_dir("XDG_DATA_HOME", ".local/share") / "kavro"; }

fs::path log_dir() { return data_dir() / "logs"; }

fs::path debug_log_path() { return log_dir() / "debug.log"; }

fs::path expand_home(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && support::is_valid_utf8(home)) {
      return fs::path(home) / fs::path(std::string(text.substr(2)));
    }
  }
  return fs::path(std::string(text));
}

std::optional<fs::path> find_project_root(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::canonical(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    // `.git` of any kind counts (a linked work tree has a `.git` file).
    if (entry_is(dir / ".git", [](const fs::file_status& s) { return fs::exists(s); }) ||
        entry_is(dir / ".kavro", [](const fs::file_status& s) { return fs::is_directory(s); }) ||
        entry_is(dir / "AGENTS.md",
                 [](const fs::file_status& s) { return fs::is_regular_file(s); })) {
      return dir;
    }
    if (!dir.has_relative_path()) return std::nullopt;  // tested "/" itself
    dir = dir.parent_path();
  }
}

}  // namespace kavro::config
