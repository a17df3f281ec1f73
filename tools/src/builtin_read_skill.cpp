// The "read_skill" tool: the instructions of a named skill. Skills are discovered anew on
// every call, so skills added during a run are found.
#include <fmt/format.h>

#include "kavro/config/skills.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

class ReadSkillTool final : public Tool {
 public:
  std::string name() const override { return "read_skill"; }
  std::string description() const override {
    return "Load specialized instructions from a named skill. Use when the task matches a skill "
           "listed in Available skills.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"name",
           {{"type", "string"}, {"description", "Skill name from the Available skills list"}}}}},
        {"required", nlohmann::json::array({"name"})},
    };
  }
  // The registry runs this tool without asking the approver.
  bool requires_approval() const override { return false; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token) const override {
    // The name must be present and a string; any other type counts as missing.
    const auto name = string_arg(args, "name");
    if (!name) return std::unexpected(ToolError::invalid_args("missing name"));
    // Without a configuration there are no skill folders to look in.
    const std::vector<config::Skill> skills =
        ctx.config ? config::discover_skills(*ctx.config) : std::vector<config::Skill>{};
    // A skill that is found but whose body cannot be read is reported as an I/O error, not as an
    // unknown name.
    if (const config::Skill* found = config::find_skill(skills, *name)) {
      auto body = found->read_body();
      if (!body) return std::unexpected(ToolError::io(body.error()));
      return ToolOutput{fmt::format("# Skill: {}\n\n{}", found->name, *body), false};
    }
    // For an unknown name the error lists every discovered skill, so the caller can retry. With
    // skills "a" and "b" it reads "unknown skill 'x'; available: a, b". With none, or with no
    // configuration, the suffix is dropped.
    std::string names;
    for (const auto& skill : skills) {
      if (!names.empty()) names += ", ";
      names += skill.name;
    }
    return std::unexpected(ToolError::invalid_args(
        fmt::format("unknown skill '{}'{}", *name,
                    names.empty() ? "" : fmt::format("; available: {}", names))));
  }
};

}  // namespace

std::unique_ptr<Tool> make_read_skill_tool() { return std::make_unique<ReadSkillTool>(); }

}  // namespace kavro::tools
