// Skill discovery reads only names and descriptions; the body is read again when a skill is
// used, so an edited SKILL.md takes effect without a restart.
#include "kavro/config/skills.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "kavro/config/paths.hpp"
#include "kavro/config/project_file.hpp"
#include "kavro/support/utf8.hpp"
#include "skill_front_matter.hpp"
#include "text_file.hpp"

namespace kavro::config {
namespace detail {

// Example: "---\nname: x\n---\n\nHi" gives rest "\nname: x\n---\n\nHi" and close 8. The front
// matter is "\nname: x", whose leading line feed the line reader's trim drops, and the body is
// "Hi". The opening "---" need not end its line.
FrontMatterSplit split_front_matter(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text.starts_with("---")) return {std::nullopt, text};
  const std::string_view rest = text.substr(3);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, text};
  std::string_view body = rest.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  return {rest.substr(0, close), body};
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Counted in characters rather than bytes, since first_chars steps through the text with
// decode_utf8.
constexpr std::size_t kDescriptionChars = 200;
constexpr std::string_view kFallbackDescription = "Specialized agent instructions.";

// Calls f on each piece between line feeds and stops when f returns false. Text ending in a line
// feed yields a last empty piece, and empty text yields one empty call.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  for (;;) {
    const auto nl = text.find('\n');
    if (!f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The value after "key:": trimmed, then outer double quotes, then outer single quotes stripped.
std::string_view key_value(std::string_view rest) {
  rest = support::trim(rest);
  // Double quotes come off first, then single ones, each end on its own: "'Deploy'" gives Deploy
  // and "abc gives abc, but '"x"' keeps "x".
  for (const char quote : {'"', '\''}) {
    while (rest.starts_with(quote)) rest.remove_prefix(1);
    while (rest.ends_with(quote)) rest.remove_suffix(1);
  }
  return rest;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    (void)support::decode_utf8(text, pos);
  }
  return text.substr(0, pos);
}

// Takes the first line that, once trimmed, is neither blank nor a # heading; later lines are never
// looked at. For example, "# Deploy\n\nRuns it.\nMore" gives "Runs it.".
std::string description_from_body(std::string_view body) {
  std::string_view found = kFallbackDescription;
  for_each_line(body, [&](std::string_view line) {
    line = support::trim(line);
    if (line.empty() || line.starts_with('#')) return true;
    found = line;
    return false;
  });
  return std::string(first_chars(found, kDescriptionChars));
}

// An empty filename, as for a path ending in a separator, becomes "skill".
std::string folder_name(const fs::path& skill_dir) {
  const auto name = skill_dir.filename();
  if (name.empty()) return "skill";
  return support::to_utf8_lossy(name.native());
}

// A project's skills may link only within the project; the user's anywhere.
support::FileScope scope_of(const std::optional<fs::path>& project_root) {
  return project_root ? support::FileScope::within_project(*project_root)
                      : support::FileScope::users_own();
}

// `project_root`: set for a project's folder, whose skills may link only within the project.
void scan_skill_dir(std::map<std::string, Skill>& skills, const fs::path& folder,
                    SkillSource source, const std::optional<fs::path>& project_root = {}) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, such as one that does not exist, adds no skills.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path dir = folder / it->path().filename();
    if (!fs::is_directory(fs::status(dir, ec))) continue;
    const fs::path file = dir / "SKILL.md";
    if (!detail::is_regular_file_followed(file)) continue;
    const auto text = detail::read_utf8_file(file, scope_of(project_root));
    if (!text) {
      warn_if_refused(file, text.error(), "skill");
      continue;
    }
    const auto split = detail::split_front_matter(*text);

    std::string name = folder_name(dir);
    std::string description;
    if (split.front_matter) {
      for_each_line(*split.front_matter, [&](std::string_view line) {
        line = support::trim(line);
        // Keys match only at the start of a trimmed line and only in this exact case. A repeated
        // key overrides the earlier one, so an empty description: line clears an earlier one and
        // the body then supplies the description.
        if (line.starts_with("name:")) {
          const auto value = key_value(line.substr(5));
          if (!value.empty()) name = value;
        } else if (line.starts_with("description:")) {
          description = key_value(line.substr(12));
        }
        return true;
      });
    }
    if (description.empty()) description = description_from_body(split.body);
    std::string key = name;
    // A later scan with the same name replaces the earlier skill, so the scan order in
    // discover_skills decides which folder wins. Names that differ only in ASCII case stay
    // separate entries.
    skills.insert_or_assign(
        std::move(key), Skill{std::move(name), std::move(description), file, source, project_root});
  }
}

}  // namespace

// Reads the file afresh with the same link scope as discovery, so edits made since then show. An
// error comes back as the error_code that read_error_text renders.
std::expected<std::string, std::error_code> Skill::read_body() const {
  auto text = detail::read_utf8_file(path, scope_of(project_root));
  if (!text) return std::unexpected(text.error());
  return std::string(support::trim(detail::split_front_matter(*text).body));
}

// Scans run from lowest to highest precedence: the user's ~/.cursor folder, then the user config
// folder, then the project's .cursor and .kavro folders.
std::vector<Skill> discover_skills(const LoadedConfig& loaded) {
  // std::string orders by unsigned bytes, which is the listing order.
  std::map<std::string, Skill> skills;
  const fs::path user_folders[] = {expand_home("~/.cursor/skills"), config_dir() / "skills"};
  scan_skill_dir(skills, user_folders[0], SkillSource::kUserCursor);
  scan_skill_dir(skills, user_folders[1], SkillSource::kUserConfig);
  if (loaded.project_root) {
    // With the home folder as the project root, ~/.cursor/skills is also the project's folder:
    // it stays the user's, whose skills may link anywhere, rather than being read a second time
    // as the project's and refused.
    const auto is_user_folder = [&](const fs::path& folder) {
      // fs::equivalent with an error code gives false when a path is missing, so a missing project
      // folder is not taken for a user folder; its scan then just finds nothing.
      std::error_code ec;
      return std::ranges::any_of(
          user_folders, [&](const fs::path& user) { return fs::equivalent(folder, user, ec); });
    };
    for (const auto& [folder, source] :
         {std::pair{*loaded.project_root / ".cursor" / "skills", SkillSource::kProjectCursor},
          std::pair{*loaded.project_root / ".kavro" / "skills", SkillSource::kProject}}) {
      if (!is_user_folder(folder)) scan_skill_dir(skills, folder, source, loaded.project_root);
    }
  }
  std::vector<Skill> list;
  list.reserve(skills.size());
  for (auto& [name, skill] : skills) list.push_back(std::move(skill));
  return list;
}

// Skill names are tried across all skills before any folder name, so a skill named deploy wins
// over another whose folder is deploy. A blank query finds nothing.
const Skill* find_skill(const std::vector<Skill>& skills, std::string_view query) {
  query = support::trim(query);
  if (query.empty()) return nullptr;
  for (const auto& skill : skills) {
    if (support::equals_ignoring_ascii_case(skill.name, query)) return &skill;
  }
  for (const auto& skill : skills) {
    if (support::equals_ignoring_ascii_case(folder_name(skill.path.parent_path()), query))
      return &skill;
  }
  return nullptr;
}

// No skills gives an empty string and so no heading. One skill deploy with the description "Runs
// it." adds "\n- **deploy**: Runs it." after the heading, with no final line feed.
std::string skills_prompt_section(const std::vector<Skill>& skills) {
  if (skills.empty()) return {};
  std::string out =
      "## Available skills\n"
      "Specialized instructions live in skill files. When a user task matches a skill "
      "description, call the `read_skill` tool with the skill name before proceeding.\n";
  for (const auto& skill : skills) {
    out += "\n- **";
    out += skill.name;
    out += "**: ";
    out += skill.description;
  }
  return out;
}

}  // namespace kavro::config
