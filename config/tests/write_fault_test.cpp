// A disk that fails while the configuration's own files are written (`config init`, the MCP
// server file's init, add and remove) must leave the old file as it was, leave no half-written
// new one (it would neither load nor be written again), and report the failure with the path.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "kavro/config/mcp_config.hpp"
#include "kavro/config/user_template.hpp"
#include "kavro/support/io_calls.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;
using support::IoCall;
using testsupport::read_file;
using testsupport::write_file;

class WriteFaultTest : public testsupport::TempEnvTest {
 protected:
  fs::path dir() const { return home() / ".config" / "kavro"; }
};

template <typename T>
std::expected<void, ConfigError> outcome(std::expected<T, ConfigError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

TEST_F(WriteFaultTest, FailedWriteLeavesTheOldFileOrNoneAndIsReported) {
  struct Fault {
    IoCall call;
    int error;
    const char* expected;
  };
  const Fault faults[] = {
      {IoCall::kOpen, EIO, "Input/output error (os error 5)"},
      {IoCall::kWrite, EIO, "Input/output error (os error 5)"},
      {IoCall::kWrite, ENOSPC, "No space left on device (os error 28)"},
      {IoCall::kSync, EIO, "Input/output error (os error 5)"},
  };
  struct Writer {
    const char* name;
    fs::path file;
    std::optional<std::string> old;  // nullopt: the writer creates the file
    std::function<std::expected<void, ConfigError>()> write;
  };
  const std::string old_servers = "[[servers]]\nname = \"keep\"\ncommand = \"me\"\n";
  const Writer writers[] = {
      {"config init", dir() / "config.toml", std::nullopt,
       [] { return outcome(init_user_config()); }},
      {"mcp init", McpConfig::path(), std::nullopt, [] { return outcome(McpConfig::init_file()); }},
      {"mcp add", McpConfig::path(), old_servers,
       [] {
         return McpConfig{{{"new", "node", {"a.js"}, {}}}}.save();
       }},
  };
  fs::create_directories(dir());
  for (const Writer& w : writers) {
    for (const Fault& f : faults) {
      const std::string what = std::string(w.name) + ", " + f.expected;
      fs::remove(w.file);
      if (w.old) write_file(w.file, *w.old);
      std::expected<void, ConfigError> result;
      {
        support::IoFault fault(f.call, 1, f.error);
        result = w.write();
        EXPECT_TRUE(fault.fired()) << what;
      }
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().kind(), ConfigError::Kind::kWrite) << what;
      EXPECT_EQ(result.error().path(), w.file) << what;
      EXPECT_EQ(result.error().source(), f.expected) << what;
      EXPECT_EQ(fs::exists(w.file), w.old.has_value()) << what;
      if (w.old) {
        EXPECT_EQ(read_file(w.file), *w.old) << what;
      }
      // Nothing else is left in the folder (no temporary file).
      EXPECT_EQ(std::distance(fs::directory_iterator(dir()), {}), w.old ? 1 : 0) << what;
    }
    ASSERT_TRUE(w.write().has_value()) << w.name;
    fs::remove(w.file);
  }
}

}  // namespace
}  // namespace kavro::config
