// The built-in registry: the nine tools in their fixed order with their approval flags.
#include <gtest/gtest.h>

#include "kavro/config/load.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

// Builds the registry from a default config and checks the order of definitions() against a fixed
// list. It also checks that every schema is an object and that exactly write, edit and shell
// require approval.
TEST(BuiltinRegistryTest, NineToolsInOrder) {
  config::LoadedConfig loaded;
  loaded.config = config::Config::make_default();
  const ToolRegistry registry = ToolRegistry::with_builtins(loaded);
  std::vector<std::string> names;
  std::vector<std::string> guarded;
  for (const auto& def : registry.definitions()) {
    names.push_back(def.name);
    EXPECT_EQ(def.parameters["type"], "object") << def.name;
    // get finds the tool by the name its definition gives.
    if (registry.get(def.name)->requires_approval()) guarded.push_back(def.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "read_skill", "write", "edit", "glob", "grep",
                                             "shell", "list_dir", "definition"}));
  EXPECT_EQ(guarded, (std::vector<std::string>{"write", "edit", "shell"}));
  EXPECT_EQ(registry.get("shell")->description(),
            "Execute a shell command in the workspace directory.");
}

}  // namespace
}  // namespace kavro::tools
