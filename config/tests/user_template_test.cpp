// The user configuration template and `config init` against a temporary HOME.
#include "kavro/config/user_template.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kavro/config/config.hpp"
#include "kavro/config/load.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Points the configuration folder and file at the fixture's temporary home, so each test touches
// only its own files.
class UserTemplateTest : public testsupport::TempEnvTest {
 protected:
  fs::path dir() const { return home() / ".config" / "kavro"; }
  fs::path file() const { return dir() / "config.toml"; }
};

// Splits into lines without their ends; when no newline is left the rest is taken whole, so a
// missing final newline still yields the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

TEST(UserTemplateTextTest, FormOfTheText) {
  const std::string_view text = user_config_template();
  // The template must end in exactly one newline and hold no carriage returns or byte-order mark.
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  const auto lines = lines_of(text);
  // The line count and the indexed spot checks below fix the layout, so adding or moving a
  // template line means updating these indexes.
  ASSERT_EQ(lines.size(), 54u);
  for (const auto line : lines) {
    EXPECT_EQ(support::trim_end(line), line) << "trailing blank in: " << line;
  }
  EXPECT_EQ(lines[0], "# Kavro user configuration");
  EXPECT_TRUE(lines[1].starts_with("# Docs: "));
  EXPECT_TRUE(lines[11].starts_with("# api_key = \"sk-...\"  # optional; overrides api_key_env"));
  // The example base URLs must match the shared constants, so the template cannot drift from them.
  EXPECT_EQ(lines[13], "base_url = \"" + std::string(kOpenAiBaseUrl) + "\"");
  EXPECT_EQ(lines[20], "base_url = \"" + std::string(kCustomBaseUrl) + "\"");
  EXPECT_EQ(lines[53], "dir = \"~/.local/share/kavro/sessions\"");
}

TEST_F(UserTemplateTest, TheTemplateLoadsToTheBuiltInRecord) {
  write_file(file(), user_config_template());
  const fs::path work = root() / "work";  // no project markers above it inside the temp folder
  fs::create_directories(work);
  LoadOptions options;
  options.dir = work;
  auto loaded = Config::load(options);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->user_config_path, file());
  // The commented template must yield exactly the built-in record; the next two lines spot-check
  // single fields by value.
  EXPECT_TRUE(loaded->config == Config::make_default());
  EXPECT_EQ(loaded->config.providers.at("anthropic").api_style, "anthropic");
  EXPECT_EQ(loaded->config.tools.shell.sandbox, ShellSandboxMode::kOff);
}

TEST_F(UserTemplateTest, InitCreatesTheFolderAndFileOnce) {
  // The result pairs the file's path with whether this call wrote the file.
  auto first = init_user_config();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->first, file());
  EXPECT_TRUE(first->second);
  EXPECT_EQ(read_file(file()), user_config_template());

  // An existing file is left alone even when empty: the second call reports false and the file
  // stays empty.
  write_file(file(), "");  // emptied by the user: still left alone
  auto second = init_user_config();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, file());
  EXPECT_FALSE(second->second);
  EXPECT_EQ(read_file(file()), "");
}

TEST_F(UserTemplateTest, WhatCountsAsExisting) {
  // A folder sitting at the file's path also counts as existing, so init reports false and leaves
  // it in place.
  fs::create_directories(file());
  auto folder = init_user_config();
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->second);
  EXPECT_TRUE(fs::is_directory(file()));

  // A dangling link counts as absent: the template is written through it.
  fs::remove(file());
  const fs::path target = root() / "dotfiles-config.toml";
  fs::create_symlink(target, file());
  auto linked = init_user_config();
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->second);
  EXPECT_TRUE(fs::is_symlink(file()));
  // The link stays a link and the template lands at its target.
  EXPECT_EQ(read_file(target), user_config_template());
}

TEST_F(UserTemplateTest, FailuresNameTheFolderOrTheFile) {
  // A plain file at .config makes creating the folder fail; the error carries kind kCreateDir and
  // the folder's path.
  write_file(home() / ".config", "a file where a folder belongs");
  auto dir_error = init_user_config();
  ASSERT_FALSE(dir_error.has_value());
  EXPECT_EQ(dir_error.error().kind(), ConfigError::Kind::kCreateDir);
  EXPECT_EQ(dir_error.error().path(), dir());
  EXPECT_TRUE(dir_error.error().message().starts_with("failed to create configuration directory " +
                                                      dir().string() + ": "));

  fs::remove(home() / ".config");
  fs::create_directories(dir());
  // A link into a missing folder makes writing the file fail, reported as kWrite with the OS text
  // and error number 2.
  fs::create_symlink(root() / "missing" / "config.toml", file());
  auto write_error = init_user_config();
  ASSERT_FALSE(write_error.has_value());
  EXPECT_EQ(write_error.error().kind(), ConfigError::Kind::kWrite);
  EXPECT_EQ(write_error.error().message(), "failed to write configuration to " + file().string() +
                                               ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavro::config
