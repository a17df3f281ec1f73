/*
 * Isolates tests from the user's files and environment. TempDir makes a fresh directory under the
 * system temp path and removes it recursively when destroyed. TempEnvTest's SetUp saves, then
 * clears, the variables that can steer the program and points HOME at a new directory inside a
 * TempDir. TearDown restores what SetUp saved, so the two must run as a pair. write_file and
 * read_file handle whole files in binary.
 */
#include "kavro/testsupport/temp_env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace kavro::testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory; failure throws.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Every error goes into `ec`, so the destructor never throws. Owner permissions are added back on
// each directory so remove_all can list and delete its entries, and symlinked directories are
// skipped so nothing outside the tree changes.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again in case a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // Missing parent directories are created, and an existing file is truncated.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void TempEnvTest::set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void TempEnvTest::unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void TempEnvTest::SetUp() {
  const auto remember = [&](const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  };
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "SPDLOG_LEVEL", "NO_COLOR",
                           "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CUSTOM_API_KEY"}) {
    remember(name);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The KAVRO_ prefix is matched without regard to case, so "kavro_debug" is saved and cleared
    // too.
    if (upper.rfind("KAVRO_", 0) == 0) remember(name);
  }
  for (const auto& [name, value] : saved_) {
    // HOME is not unset because it is replaced just below.
    if (name != "HOME") ::unsetenv(name.c_str());
  }
  dir_.emplace();
  home_ = dir_->path() / "home";
  std::filesystem::create_directories(home_);
  ::setenv("HOME", home_.c_str(), 1);
}

void TempEnvTest::TearDown() {
  // Drop KAVRO_* variables the test set, then put back what was there before.
  std::vector<std::string> added;
  // Names are collected first and unset afterwards, since unsetenv while walking environ would
  // change the array being walked. Variables that existed before are unset here too, then restored
  // with their old values by the loop that follows.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("KAVRO_", 0) == 0) added.push_back(name);
  }
  for (const auto& name : added) ::unsetenv(name.c_str());
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The temporary tree, including the fake HOME, is deleted last.
  dir_.reset();
}

}  // namespace kavro::testsupport
