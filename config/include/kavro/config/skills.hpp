// Skills: folders holding a SKILL.md of instructions for the model, found in two per-user and
// two per-project folders, looked up by name, read on demand and listed in the system prompt.
//
// Nothing is cached: every call lists the folders and reads the files again. No function here
// reports anything; a project SKILL.md left out for its size or for leading outside the
// project is named in a WARN log line. All are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavro/config/load.hpp"

namespace kavro::config {

// Which folder a skill came from, in scan order; a later folder wins over an earlier one.
enum class SkillSource : std::uint8_t {
  kUserCursor,     // ~/.cursor/skills
  kUserConfig,     // config_dir()/skills
  kProjectCursor,  // <project root>/.cursor/skills
  kProject,        // <project root>/.kavro/skills
};

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the SKILL.md file
  SkillSource source = SkillSource::kUserCursor;
  // A project's skill: the project root, which its SKILL.md must resolve into whenever it is
  // read (a cloned repository can link it anywhere). None for the user's own skills, which
  // may link anywhere.
  std::optional<std::filesystem::path> project_root;

  // The instructions: SKILL.md read now, front matter removed, trimmed. A file that is gone,
  // unreadable or not UTF-8 (EILSEQ) gives the system error; one that now leads outside the
  // project or into a .git folder there, or is larger than support::kMaxTextFileBytes, a
  // support::FileRefusal.
  [[nodiscard]] std::expected<std::string, std::error_code> read_body() const;

  bool operator==(const Skill&) const = default;
};

// The skills of the four folders (the project ones only with a project root), at most one per
// exact name, sorted by name byte-wise. Never fails: unusable folders and skills are skipped.
[[nodiscard]] std::vector<Skill> discover_skills(const LoadedConfig& loaded);

// The first skill whose name, else whose folder name, equals the trimmed query ignoring ASCII
// case; nullptr for an empty or unmatched query. Points into `skills`.
[[nodiscard]] const Skill* find_skill(const std::vector<Skill>& skills, std::string_view query);

// The system-prompt block listing the skills; empty for an empty list.
[[nodiscard]] std::string skills_prompt_section(const std::vector<Skill>& skills);

}  // namespace kavro::config
