// The system prompt every model request of an agent begins with: a fixed template filled
// with the working directory, the project's instructions, the skills and the answer language.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kavro/config/load.hpp"
#include "kavro/config/skills.hpp"

namespace kavro::agent {

// `.kavro/AGENTS.md` (else `AGENTS.md`) and the Markdown files of `.kavro/rules` in byte
// order of their names, each under its own heading, joined by blank lines. Files that are
// missing, unreadable or not UTF-8 are left out; never fails.
[[nodiscard]] std::string load_project_instructions(const config::LoadedConfig& config);

[[nodiscard]] std::string build_system_prompt(const config::LoadedConfig& config,
                                              std::string_view instructions,
                                              const std::vector<config::Skill>& skills);

// True for a path whose extension is exactly "md" (".md" alone has none).
[[nodiscard]] bool is_markdown_file(const std::filesystem::path& path);

}  // namespace kavro::agent
