// The prompt is built once per agent; instruction files are read as they are, and any file
// that cannot be used is simply left out so a broken rules folder never blocks a run. They
// reach the model with no tool call and no approval, so a file whose links lead out of the
// project, or one too large to be an instruction file, counts as one that cannot be used. Their
// text is also bounded in total: every request of every round carries it again, and a cloned
// repository can hold many large rule files at the cost of one blob.
#include "kavro/agent/system_prompt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "kavro/config/project_file.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTemplate =
    "You are Kavro, an AI coding assistant running in the user's local terminal.\n\n"
    "## Capabilities\n"
    "- Read, write, and edit files; search the codebase; run shell commands\n"
    "- Working directory: {}\n"
    "- Operating system: {}\n\n"
    "## Project instructions\n"
    "{}\n"
    "{}\n\n"
    "## Tool usage\n"
    "- Read relevant files before editing code\n"
    "- Prefer specialized tools over shell for file operations\n"
    "- When using edit, ensure old_string matches exactly once\n"
    "- Do not make unrelated changes the user did not ask for\n"
    "- Use `read_skill` to load matching skills before specialized work\n\n"
    "## Output\n"
    "- Communicate with the user in {}\n"
    "- Be concise and actionable";

// A file of the project's own (links followed only within it), not too large, valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& path, const fs::path& root) {
  return config::read_project_text(path, root, "project instructions");
}

}  // namespace

bool is_markdown_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

std::string load_project_instructions(const config::LoadedConfig& config) {
  if (!config.project_root) return {};
  const fs::path& root = *config.project_root;
  std::vector<std::string> parts;
  // The files' own text counts, not the headers around it: the bound is the one each file has.
  std::size_t total = 0;
  std::optional<fs::path> first_left_out;
  std::size_t left_out = 0;
  // Takes `text` when it still fits; once one does not, it and every later file are left out
  // whole, so what the model sees never depends on which small rule happens to fit a gap.
  const auto fits = [&](const fs::path& file, const std::string& text) {
    if (!first_left_out && text.size() <= support::kMaxTextFileBytes - total) {
      total += text.size();
      return true;
    }
    if (!first_left_out) first_left_out = file;
    ++left_out;
    return false;
  };

  for (const std::string_view rel : {".kavro/AGENTS.md", "AGENTS.md"}) {
    if (auto text = read_text_file(root / rel, root)) {
      if (fits(root / rel, *text)) parts.push_back(fmt::format("### From `{}`\n{}", rel, *text));
      break;
    }
  }

  const fs::path rules = root / ".kavro" / "rules";
  std::error_code ec;
  if (fs::is_directory(rules, ec)) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(rules, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (is_markdown_file(it->path())) entries.push_back(it->path());
    }
    // Raw byte order of the names: upper-case ASCII before lower-case.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const auto& entry : entries) {
      if (first_left_out) {
        // Counted, not read: reading what is left out is the cost the bound is there to stop.
        if (fs::is_regular_file(entry, ec)) ++left_out;
        continue;
      }
      if (auto text = read_text_file(entry, root); text && fits(entry, *text)) {
        parts.push_back(fmt::format("### Rule `{}`\n{}",
                                    support::to_utf8_lossy(entry.filename().native()), *text));
      }
    }
  }

  if (first_left_out) {
    config::warn_left_out_over_total(*first_left_out, left_out, support::kMaxTextFileBytes);
  }
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

std::string build_system_prompt(const config::LoadedConfig& config, std::string_view instructions,
                                const std::vector<config::Skill>& skills) {
  const std::string section = config::skills_prompt_section(skills);
  const std::string skills_text = section.empty() ? std::string() : "\n\n" + section;
  return fmt::format(fmt::runtime(kTemplate), support::to_utf8_lossy(config.cwd.native()), "linux",
                     instructions, skills_text, config.config.defaults.language);
}

}  // namespace kavro::agent
