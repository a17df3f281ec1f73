// Factories of the nine built-in tools, declared in the order the registry offers them.
// Each returns a new stateless tool, except grep and shell, which keep a copy of their
// configuration section.
#pragma once

#include <functional>
#include <memory>

#include "kavro/tools/registry.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::config {
struct GrepToolConfig;
struct ShellToolConfig;
}  // namespace kavro::config

namespace kavro::tools {

[[nodiscard]] std::unique_ptr<Tool> make_read_tool();
[[nodiscard]] std::unique_ptr<Tool> make_read_skill_tool();
[[nodiscard]] std::unique_ptr<Tool> make_write_tool();
[[nodiscard]] std::unique_ptr<Tool> make_edit_tool();
[[nodiscard]] std::unique_ptr<Tool> make_glob_tool();
[[nodiscard]] std::unique_ptr<Tool> make_grep_tool(const config::GrepToolConfig& config);
[[nodiscard]] std::unique_ptr<Tool> make_shell_tool(const config::ShellToolConfig& config);
[[nodiscard]] std::unique_ptr<Tool> make_list_dir_tool();
[[nodiscard]] std::unique_ptr<Tool> make_definition_tool();

// The same as ToolRegistry::with_builtins.
[[nodiscard]] ToolRegistry builtin_registry(const config::LoadedConfig& config);

// Test seam: `hook` runs on the searching thread each time grep or definition is about to open
// a file the walk listed, and each time a walk is about to open an ignore file its folder's
// listing showed, with the folder's handle and the file's name in it. Process-wide; an empty
// function removes it. Change it only while no search runs.
void set_search_open_hook(std::function<void(int dir, const char* name)> hook);

}  // namespace kavro::tools
