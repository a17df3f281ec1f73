// The built-in tool list in the order the model is offered it. Kept apart from the registry
// itself so code that only needs a registry does not pull in every tool.
#include "kavro/config/config.hpp"
#include "kavro/config/load.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {

ToolRegistry ToolRegistry::with_builtins(const config::LoadedConfig& config) {
  ToolRegistry registry;
  registry.register_tool(make_read_tool());
  registry.register_tool(make_read_skill_tool());
  registry.register_tool(make_write_tool());
  registry.register_tool(make_edit_tool());
  registry.register_tool(make_glob_tool());
  registry.register_tool(make_grep_tool(config.config.tools.grep));
  registry.register_tool(make_shell_tool(config.config.tools.shell));
  registry.register_tool(make_list_dir_tool());
  registry.register_tool(make_definition_tool());
  return registry;
}

ToolRegistry builtin_registry(const config::LoadedConfig& config) {
  return ToolRegistry::with_builtins(config);
}

}  // namespace kavro::tools
