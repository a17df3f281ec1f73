// Per-user directories, home expansion and the project-root search.
#include "kavro/config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "kavro/testsupport/temp_env.hpp"

namespace fs = std::filesystem;

namespace kavro::config {
namespace {

using testsupport::TempEnvTest;
using testsupport::write_file;

// Adds nothing to TempEnvTest. The tests below rely on its set_env, unset_env, home handling and
// root() for their environment and temporary folders.
class PathsTest : public TempEnvTest {};

// Reads the home folder from the user database for the current uid, which does not depend on HOME.
// It returns nullopt when there is no entry or its directory is null or empty, so
// MissingOrEmptyHome can choose the expectation that fits this machine.
std::optional<fs::path> passwd_home() {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

// With only HOME set, config and data folders sit under HOME/.config and HOME/.local/share. A
// leading "~/" is replaced by HOME.
TEST_F(PathsTest, HomeWithoutXdg) {
  set_env("HOME", "/home/u");
  EXPECT_EQ(config_dir(), fs::path("/home/u/.config/kavro"));
  EXPECT_EQ(debug_log_path(), fs::path("/home/u/.local/share/kavro/logs/debug.log"));
  EXPECT_EQ(expand_home("~/.config/kavro/mcp-servers.toml"),
            fs::path("/home/u/.config/kavro/mcp-servers.toml"));
}

// XDG_CONFIG_HOME and XDG_DATA_HOME are used only when absolute, so "/x" gives /x/kavro. Tilde
// expansion still uses HOME.
TEST_F(PathsTest, AbsoluteXdgWinsRelativeIsIgnored) {
  set_env("HOME", "/home/u");
  set_env("XDG_CONFIG_HOME", "/x");
  set_env("XDG_DATA_HOME", "/y");
  EXPECT_EQ(config_dir(), fs::path("/x/kavro"));
  EXPECT_EQ(log_dir(), fs::path("/y/kavro/logs"));
  EXPECT_EQ(expand_home("~/a"), fs::path("/home/u/a"));

  // A relative value and an empty value are both ignored, so both folders fall back to HOME.
  set_env("XDG_CONFIG_HOME", "rel/dir");
  set_env("XDG_DATA_HOME", "");
  EXPECT_EQ(config_dir(), fs::path("/home/u/.config/kavro"));
  EXPECT_EQ(log_dir(), fs::path("/home/u/.local/share/kavro/logs"));
}

TEST_F(PathsTest, MissingOrEmptyHome) {
  // Read before HOME is unset, so the expectation matches the fallback that config_dir finds on
  // its own.
  const auto pw = passwd_home();
  unset_env("HOME");
  // Without HOME, expand_home returns the text unchanged. config_dir falls back to the user
  // database entry, or to a relative path when there is none.
  EXPECT_EQ(expand_home("~/a"), fs::path("~/a"));
  if (pw) {
    EXPECT_EQ(config_dir(), *pw / ".config/kavro");
  } else {
    EXPECT_EQ(config_dir(), fs::path(".config/kavro"));
    EXPECT_EQ(log_dir(), fs::path(".local/share/kavro/logs"));
  }
  // An empty HOME differs from a missing one. expand_home joins the empty home with "a" and yields
  // the relative "a". config_dir still ignores the empty value and uses the database entry.
  set_env("HOME", "");
  EXPECT_EQ(expand_home("~/a"), fs::path("a"));
  if (pw) {
    EXPECT_EQ(config_dir(), *pw / ".config/kavro");
  }
}

TEST_F(PathsTest, ExpandHomeLeavesOtherTextsAlone) {
  set_env("HOME", "/home/u");
  // Only a leading "~/" is expanded. A bare "~", "~other", absolute and relative paths, the empty
  // text and a backslash after the tilde all come back unchanged.
  for (const char* text : {"~", "~other/a", "/abs/path", "rel/~/x", "", "~\\a"}) {
    EXPECT_EQ(expand_home(text), fs::path(text)) << text;
  }
  EXPECT_EQ(expand_home("~//etc/x"), fs::path("/etc/x"));  // an absolute rest replaces home
  // A HOME containing the byte \xff is not used, so "~/a" comes back as written.
  set_env("HOME", "/home/\xff");
  EXPECT_EQ(expand_home("~/a"), fs::path("~/a"));
}

TEST_F(PathsTest, ProjectRootMarkers) {
  // base is canonical, so results from find_project_root, which resolves links, compare equal
  // string for string.
  const fs::path base = fs::canonical(root()) / "w";
  struct Case {
    const char* name;
    std::vector<std::string> dirs;   // directories to create under base
    std::vector<std::string> files;  // regular files to create under base
    std::string start;
    std::optional<std::string> want;  // relative to base; nullopt: no root (below base)
  };
  const Case cases[] = {
      {".git directory", {"p/.git", "p/a/b"}, {}, "p/a/b", "p"},
      {".git file (linked work tree)", {"p/a"}, {"p/.git"}, "p/a", "p"},
      {".kavro directory", {"p/.kavro", "p/a"}, {}, "p/a", "p"},
      {".kavro file is no marker", {"p/a"}, {"p/.kavro"}, "p/a", std::nullopt},
      {"AGENTS.md file", {"p/a"}, {"p/AGENTS.md"}, "p/a", "p"},
      {"AGENTS.md directory is no marker", {"p/AGENTS.md", "p/a"}, {}, "p/a", std::nullopt},
      {"nearest wins", {"p/.git", "p/a/.kavro"}, {}, "p/a", "p/a"},
      {"start itself", {"p/.git"}, {}, "p", "p"},
  };
  // Each case starts from an empty base, so markers left by the previous case cannot be found.
  for (const Case& c : cases) {
    fs::remove_all(base);
    for (const auto& d : c.dirs) fs::create_directories(base / d);
    for (const auto& f : c.files) write_file(base / f, "x");
    // For ".git directory", the walk starts at p/a/b. Neither b nor a holds a marker, and p holds
    // .git, so the result is base/p. The start folder itself is checked first, and the nearest
    // marker wins.
    const auto got = find_project_root(base / c.start);
    if (c.want) {
      EXPECT_EQ(got, base / *c.want) << c.name;
    } else {
      // Nothing between the start and the temporary root is a project; anything found must
      // lie above the test's folder.
      EXPECT_TRUE(!got || !got->string().starts_with(base.string())) << c.name;
    }
  }
}

TEST_F(PathsTest, ProjectRootResolvesLinksAndMissingStart) {
  // Canonical, so the link target's real path can be compared directly.
  const fs::path base = fs::canonical(root());
  fs::create_directories(base / "real/.git");
  fs::create_directories(base / "real/sub");
  // base/link points into real/sub. Its own parent, base, holds no marker.
  fs::create_directory_symlink(base / "real/sub", base / "link");
  // The start is resolved before the upward walk, so the search climbs from real/sub and finds
  // real/.git.
  EXPECT_EQ(find_project_root(base / "link"), base / "real");
  // A start that does not exist yields nullopt instead of a search from its parent.
  EXPECT_EQ(find_project_root(base / "does-not-exist"), std::nullopt);
  // A dangling .git link does not count.
  fs::create_directories(base / "q/a");
  // q/.git is a link whose target does not exist.
  fs::create_symlink(base / "nowhere", base / "q/.git");
  const auto got = find_project_root(base / "q/a");
  // Because of that, q is not taken as a root, and anything found lies outside q.
  EXPECT_TRUE(!got || !got->string().starts_with((base / "q").string()));
}

}  // namespace
}  // namespace kavro::config
