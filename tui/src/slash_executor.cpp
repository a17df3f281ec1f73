// Slash command execution shared by the two interactive interfaces.
#include "kavro/tui/slash_executor.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "kavro/config/skills.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/local_time.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"

namespace kavro::tui {
namespace {

using Kind = SlashCommand::Kind;
using Common = CommonSlashOutcome::Kind;

constexpr std::size_t kSessionListLimit = 20;

constexpr std::array<std::string_view, 16> kHelpKeys{
    "slash_help_title",          "slash_help_help",         "slash_help_exit",
    "slash_help_clear",          "slash_help_compact",      "slash_help_copy",
    "slash_help_copy_last",      "slash_help_model",        "slash_help_provider",
    "slash_help_language",       "slash_help_tokens",       "slash_help_skill_list",
    "slash_help_skill_show",     "slash_help_session_list", "slash_help_session_new",
    "slash_help_session_resume",
};

SlashOutcome message(std::string text) { return {SlashOutcome::Kind::kMessage, std::move(text)}; }

std::string tokens_text(const TokenStats& stats) {
  if (stats.input_total == 0 && stats.output_total == 0) return texts::ui_text("slash_tokens_none");
  const std::string input = std::to_string(stats.input_total);
  const std::string output = std::to_string(stats.output_total);
  const std::string total =
      std::to_string(support::saturating_add(stats.input_total, stats.output_total));
  const std::string last_input = std::to_string(stats.last_input);
  const std::string last_output = std::to_string(stats.last_output);
  return texts::ui_text_args("slash_tokens_report", {{"input", input},
                                                     {"output", output},
                                                     {"total", total},
                                                     {"last_input", last_input},
                                                     {"last_output", last_output}});
}

SlashOutcome list_skills(const agent::Agent& agent) {
  const auto skills = config::discover_skills(*agent.config());
  if (skills.empty()) return message(texts::ui_text("slash_skill_none"));
  std::string text = texts::ui_text("slash_skill_list_title");
  for (const auto& skill : skills) {
    text += '\n';
    text += texts::ui_text_args("slash_skill_line",
                                {{"name", skill.name}, {"description", skill.description}});
  }
  return message(std::move(text));
}

SlashOutcome show_skill(const agent::Agent& agent, const std::string& name) {
  const auto skills = config::discover_skills(*agent.config());
  const config::Skill* found = config::find_skill(skills, name);
  if (!found) return message(texts::ui_text_args("slash_skill_not_found", {{"name", name}}));
  auto body = found->read_body();
  // An unreadable file is shown, not failed: the user asked to see what is there.
  const std::string text = body ? std::move(*body) : support::os_error_text(body.error());
  return message(fmt::format("# {}\n\n{}", found->name, text));
}

std::expected<SlashOutcome, SlashError> list_sessions(const session::SessionStore& store) {
  auto sessions = store.list_recent(kSessionListLimit);
  if (!sessions) return std::unexpected(SlashError(std::move(sessions.error())));
  std::string text = texts::ui_text("slash_saved_sessions");
  for (const auto& s : *sessions) {
    const std::string updated = support::format_local_minute(s.updated_at);
    const std::string cwd = support::to_utf8_lossy(s.cwd.native());
    text += '\n';
    text += texts::ui_text_args("slash_session_line",
                                {{"id", s.id}, {"updated", updated}, {"cwd", cwd}});
  }
  return message(std::move(text));
}

void reset_counters(SlashContext& ctx) {
  ctx.token_totals = {};
  ctx.last_usage.reset();
}

}  // namespace

std::string SlashError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

std::vector<std::string> SlashError::causes() const {
  return std::visit([](const auto& e) { return e.causes(); }, error_);
}

std::string slash_help_text() {
  std::string text;
  for (const auto key : kHelpKeys) {
    if (!text.empty()) text += '\n';
    text += texts::ui_text(key);
  }
  return text;
}

CommonSlashOutcome execute_common_slash(const SlashCommand& command, session::Session& session,
                                        const TokenStats& stats) {
  switch (command.kind) {
    case Kind::kHelp:
      return {Common::kHelp, slash_help_text()};
    case Kind::kExit:
      return {Common::kExit, {}};
    case Kind::kClear:
      session.clear();
      return {Common::kCleared, {}};
    case Kind::kModel:
      return {Common::kSwitchModel, command.text};
    case Kind::kProvider:
      return {Common::kSwitchProvider, command.text};
    case Kind::kSessionList:
      return {Common::kListSessions, {}};
    case Kind::kSessionNew:
      return {Common::kNewSession, {}};
    case Kind::kSessionResume:
      return {Common::kResumeSession, command.text};
    case Kind::kLanguage: {
      if (command.text.empty()) return {Common::kLanguageCurrent, texts::current_language()};
      auto switched = texts::set_language(command.text);
      if (!switched) return {Common::kLanguageInvalid, switched.error().message()};
      return {Common::kLanguageChanged, command.text};
    }
    case Kind::kTokens:
      return {Common::kTokens, tokens_text(stats)};
    case Kind::kUnknown:
      return {Common::kHelp,
              texts::ui_text_args("slash_unknown_command", {{"command", command.text}}) + "\n\n" +
                  slash_help_text()};
    case Kind::kCompact:
    case Kind::kCopy:
    case Kind::kCopyLast:
    case Kind::kSkillList:
    case Kind::kSkillShow:
    case Kind::kNotACommand:
      break;
  }
  return {Common::kNotHandled, {}};
}

std::expected<SlashOutcome, SlashError> execute_slash_command(const SlashCommand& command,
                                                              SlashContext ctx) {
  switch (command.kind) {
    case Kind::kCompact: {
      auto compacted = ctx.agent.compact_session(ctx.session, ctx.store, ctx.stop);
      if (!compacted) return std::unexpected(SlashError(std::move(compacted.error())));
      return message(texts::ui_text("slash_session_compacted"));
    }
    case Kind::kSkillList:
      return list_skills(ctx.agent);
    case Kind::kSkillShow:
      return show_skill(ctx.agent, command.text);
    case Kind::kCopy:
    case Kind::kCopyLast:
      if (ctx.copy) ctx.copy(command.kind == Kind::kCopyLast);
      return SlashOutcome{};
    default:
      break;
  }

  const TokenStats stats{
      .input_total = ctx.token_totals.input,
      .output_total = ctx.token_totals.output,
      .last_input = ctx.last_usage ? ctx.last_usage->input_tokens : 0,
      .last_output = ctx.last_usage ? ctx.last_usage->output_tokens : 0,
  };
  CommonSlashOutcome common = execute_common_slash(command, ctx.session, stats);
  switch (common.kind) {
    case Common::kNotHandled:
      return SlashOutcome{};
    case Common::kExit:
      return SlashOutcome{SlashOutcome::Kind::kExit, {}};
    case Common::kSwitchModel:
      // Any name goes: the model service is the judge of what it serves.
      ctx.model_lock.set(std::move(common.text));
      return SlashOutcome{};
    case Common::kSwitchProvider: {
      auto switched = ctx.agent.set_provider(common.text);
      if (!switched) return std::unexpected(SlashError(std::move(switched.error())));
      ctx.provider_name_lock.set(std::move(common.text));
      return SlashOutcome{};
    }
    case Common::kCleared: {
      if (auto saved = ctx.store.save(ctx.session); !saved) {
        return std::unexpected(SlashError(std::move(saved.error())));
      }
      reset_counters(ctx);
      return message(texts::ui_text("slash_session_cleared"));
    }
    case Common::kListSessions:
      return list_sessions(ctx.store);
    case Common::kNewSession: {
      ctx.session = session::Session::create(ctx.session.cwd);
      if (auto saved = ctx.store.save(ctx.session); !saved) {
        return std::unexpected(SlashError(std::move(saved.error())));
      }
      reset_counters(ctx);
      return message(texts::ui_text_args("slash_new_session", {{"id", ctx.session.id}}));
    }
    case Common::kResumeSession: {
      auto loaded = ctx.store.load(common.text);
      if (!loaded) return std::unexpected(SlashError(std::move(loaded.error())));
      ctx.session = std::move(*loaded);
      return message(texts::ui_text_args("slash_resumed_session", {{"id", ctx.session.id}}));
    }
    case Common::kHelp:
    case Common::kTokens:
      return message(std::move(common.text));
    case Common::kLanguageChanged:
      return message(texts::ui_text_args("slash_language_changed", {{"language", common.text}}));
    case Common::kLanguageCurrent:
      return message(texts::ui_text_args("slash_language_current", {{"language", common.text}}));
    case Common::kLanguageInvalid:
      return message(texts::ui_text_args("slash_language_invalid", {{"message", common.text}}));
  }
  return SlashOutcome{};
}

}  // namespace kavro::tui
