// Slash command execution shared by the two interactive interfaces: one handler per command and
// the command table that ties each to its words, texts and payload.
#include "kavro/tui/slash_executor.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "kavro/config/skills.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/local_time.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "slash_table.hpp"

namespace kavro::tui {
namespace {

using Result = std::expected<SlashOutcome, SlashError>;

// The most saved sessions that /session list asks the store for.
constexpr std::size_t kSessionListLimit = 20;

// An outcome of kind kMessage, whose text the interface shows as the command's reply.
SlashOutcome message(std::string text) { return {SlashOutcome::Kind::kMessage, std::move(text)}; }

// These counters describe the current session, so the commands that empty or replace it (/clear,
// /session new) zero them. /session resume leaves them as they are.
void reset_counters(SlashContext& ctx) {
  ctx.token_totals = {};
  ctx.last_usage.reset();
}

// --- handlers, one per row of the table below ---

Result help(const std::string&, SlashContext&) { return message(slash_help_text()); }

// Only reports kExit with no text; ending the interface is up to whoever reads the outcome.
Result exit_interface(const std::string&, SlashContext&) {
  return SlashOutcome{SlashOutcome::Kind::kExit, {}};
}

// The emptied session is saved before the counters are reset. On a failed save the error is
// returned, the session in memory is already empty and the counters keep their values.
Result clear(const std::string&, SlashContext& ctx) {
  ctx.session.clear();
  if (auto saved = ctx.store.save(ctx.session); !saved) {
    return std::unexpected(SlashError(std::move(saved.error())));
  }
  reset_counters(ctx);
  return message(texts::ui_text("slash_session_cleared"));
}

// ctx.stop is passed on, so a stop from the interface reaches the summary request.
Result compact(const std::string&, SlashContext& ctx) {
  // The person asked for a summary: without one the session stays whole and the model's error
  // is the answer, not a truncation reported as a summary.
  auto compacted = ctx.agent.compact_session(ctx.session, ctx.store, ctx.stop,
                                             agent::Agent::SummaryFailure::kFail);
  if (!compacted) return std::unexpected(SlashError(std::move(compacted.error())));
  return message(texts::ui_text("slash_session_compacted"));
}

// A command the interface carries out itself, from what its row says (/copy): nothing is left
// for the executor, and an interface without a transcript does nothing.
Result done_by_interface(const std::string&, SlashContext&) { return SlashOutcome{}; }

// The row's payload is kRequired, so parse_slash_command never hands this an empty name.
Result switch_model(const std::string& name, SlashContext& ctx) {
  // Any name goes: the model service is the judge of what it serves.
  ctx.model_lock.set(name);
  return SlashOutcome{};
}

// Unlike /model, the agent judges the name here, and its refusal becomes the command's error.
Result switch_provider(const std::string& name, SlashContext& ctx) {
  auto switched = ctx.agent.set_provider(name);
  if (!switched) return std::unexpected(SlashError(std::move(switched.error())));
  return SlashOutcome{};
}

// The payload is optional, so an empty one asks for the current language. A refused name comes
// back as a message, not as a SlashError.
Result language(const std::string& requested, SlashContext&) {
  if (requested.empty()) {
    return message(
        texts::ui_text_args("slash_language_current", {{"language", texts::current_language()}}));
  }
  auto switched = texts::set_language(requested);
  if (!switched) {
    return message(
        texts::ui_text_args("slash_language_invalid", {{"message", switched.error().message()}}));
  }
  // Looked up after the switch, so the answer comes in the new language.
  return message(texts::ui_text_args("slash_language_changed", {{"language", requested}}));
}

// The report shows totals since the last reset, plus the last reported usage, which reads 0 when
// none has been reported yet.
Result tokens(const std::string&, SlashContext& ctx) {
  const TokenTotals& totals = ctx.token_totals;
  if (totals.input == 0 && totals.output == 0) {
    return message(texts::ui_text("slash_tokens_none"));
  }
  const std::string input = std::to_string(totals.input);
  const std::string output = std::to_string(totals.output);
  // Saturating, so two very large totals show the largest value rather than wrapping to a small
  // one.
  const std::string total = std::to_string(support::saturating_add(totals.input, totals.output));
  const std::string last_input = std::to_string(ctx.last_usage ? ctx.last_usage->input_tokens : 0);
  const std::string last_output =
      std::to_string(ctx.last_usage ? ctx.last_usage->output_tokens : 0);
  return message(texts::ui_text_args("slash_tokens_report", {{"input", input},
                                                             {"output", output},
                                                             {"total", total},
                                                             {"last_input", last_input},
                                                             {"last_output", last_output}}));
}

// Skills are discovered anew from the agent's config on every call, not kept between commands.
Result list_skills(const std::string&, SlashContext& ctx) {
  const auto skills = config::discover_skills(*ctx.agent.config());
  if (skills.empty()) return message(texts::ui_text("slash_skill_none"));
  std::string text = texts::ui_text("slash_skill_list_title");
  for (const auto& skill : skills) {
    text += '\n';
    text += texts::ui_text_args("slash_skill_line",
                                {{"name", skill.name}, {"description", skill.description}});
  }
  return message(std::move(text));
}

// Reached by "/skill show NAME", and through the kAnyName row also by "/skill NAME" and "/skills
// NAME". In that case the first word after the command starts the payload, so "/skill foo bar"
// looks up "foo bar".
Result show_skill(const std::string& name, SlashContext& ctx) {
  const auto skills = config::discover_skills(*ctx.agent.config());
  const config::Skill* found = config::find_skill(skills, name);
  if (!found) return message(texts::ui_text_args("slash_skill_not_found", {{"name", name}}));
  auto body = found->read_body();
  // An unreadable file is shown, not failed: the user asked to see what is there.
  const std::string text = body ? std::move(*body) : support::os_error_text(body.error());
  return message(fmt::format("# {}\n\n{}", found->name, text));
}

// A failure to list is the command's error. Paths are converted lossily, so a cwd that is not
// valid UTF-8 still prints.
Result list_sessions(const std::string&, SlashContext& ctx) {
  auto sessions = ctx.store.list_recent(kSessionListLimit);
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

// The new session keeps the current session's working directory. It is saved at once, and the
// counters are reset only after the save succeeds.
Result new_session(const std::string&, SlashContext& ctx) {
  ctx.session = session::Session::create(ctx.session.cwd);
  if (auto saved = ctx.store.save(ctx.session); !saved) {
    return std::unexpected(SlashError(std::move(saved.error())));
  }
  reset_counters(ctx);
  return message(texts::ui_text_args("slash_new_session", {{"id", ctx.session.id}}));
}

// On a failed load the current session stays as it was; the counters are not reset here.
Result resume_session(const std::string& id, SlashContext& ctx) {
  auto loaded = ctx.store.load(id);
  if (!loaded) return std::unexpected(SlashError(std::move(loaded.error())));
  ctx.session = std::move(*loaded);
  return message(texts::ui_text_args("slash_resumed_session", {{"id", ctx.session.id}}));
}

// --- the command table ---

using enum SlashPayload;

// In the order the commands are offered (each alias right after its row) and listed by /help.
// clang-format off
constexpr auto kRows = std::to_array<SlashCommandRow>({
    {"/help", "slash_help_desc", "slash_help_help", kNone, help},
    {"/exit", "slash_exit_desc", "slash_help_exit", kNone, exit_interface,
     SlashAlias{"/quit", "slash_quit_desc"}},
    {"/clear", "slash_clear_desc", "slash_help_clear", kNone, clear},
    {"/compact", "slash_compact_desc", "slash_help_compact", kNone, compact},
    {.words = "/copy", .description_key = "slash_copy_desc", .help_key = "slash_help_copy",
     .payload = kNone, .handler = done_by_interface, .copies = SlashCopy::kAll},
    {.words = "/copy last", .description_key = "slash_copy_last_desc",
     .help_key = "slash_help_copy_last", .payload = kNone, .handler = done_by_interface,
     .copies = SlashCopy::kLastReply},
    {"/model", "slash_model_desc", "slash_help_model", kRequired, switch_model},
    {"/provider", "slash_provider_desc", "slash_help_provider", kRequired, switch_provider},
    {"/language", "slash_language_desc", "slash_help_language", kOptional, language,
     SlashAlias{"/lang", "slash_lang_desc"}},
    {"/tokens", "slash_tokens_desc", "slash_help_tokens", kNone, tokens},
    {"/skill list", "slash_skill_list_desc", "slash_help_skill_list", kNone, list_skills,
     std::nullopt, "/skills", SlashGroupRole::kAlone},
    {"/skill show", "slash_skill_show_desc", "slash_help_skill_show", kRequired, show_skill,
     std::nullopt, "/skills", SlashGroupRole::kAnyName},
    {"/session list", "slash_session_list_desc", "slash_help_session_list", kNone, list_sessions},
    {"/session new", "slash_session_new_desc", "slash_help_session_new", kNone, new_session},
    {"/session resume", "slash_session_resume_desc", "slash_help_session_resume", kRequired,
     resume_session},
});
// clang-format on

constexpr std::size_t kOfferedCount = [] {
  // Each row offers its words, plus its alias if it has one; hidden aliases are not counted. The
  // table above has 15 rows and 2 aliases, giving 17.
  std::size_t count = 0;
  for (const auto& row : kRows) count += row.alias ? 2 : 1;
  return count;
}();

// Walks the rows in the same order kOfferedCount counted, stepping the index down once per offered
// entry. For example, index 0 is /help, 1 is /exit, 2 is its alias /quit and 3 is /clear.
constexpr SlashCommandInfo offered_at(std::size_t index) {
  for (const auto& row : kRows) {
    if (index == 0) return {row.words, row.description_key};
    --index;
    if (row.alias) {
      if (index == 0) return {row.alias->word, row.alias->description_key};
      --index;
    }
  }
  // Reached only with an index of kOfferedCount or more. In constant evaluation a throw ends the
  // evaluation, so such a call fails to compile.
  throw "index past the offered commands";
}

// Expands to one offered_at call per index from 0 to N-1, so the offered list is built from kRows
// at compile time.
template <std::size_t... I>
constexpr std::array<SlashCommandInfo, sizeof...(I)> make_offered(std::index_sequence<I...>) {
  return {offered_at(I)...};
}

constexpr auto kOffered = make_offered(std::make_index_sequence<kOfferedCount>());

}  // namespace

// constinit makes the span constant-initialized, so code run during other static initialization
// reads it already set.
constinit const std::span<const SlashCommandInfo> kSlashCommands{kOffered};

std::span<const SlashCommandRow> slash_command_rows() { return kRows; }

// The error is a variant, and every alternative must offer message() and causes().
std::string SlashError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

std::vector<std::string> SlashError::causes() const {
  return std::visit([](const auto& e) { return e.causes(); }, error_);
}

// One help line per row, in table order; aliases get no line of their own.
std::string slash_help_text() {
  std::string text = texts::ui_text("slash_help_title");
  for (const auto& row : kRows) {
    text += '\n';
    text += texts::ui_text(row.help_key);
  }
  return text;
}

// An unknown command answers with its own text followed by the whole help. A line that is not a
// command gives an empty outcome.
std::expected<SlashOutcome, SlashError> execute_slash_command(const SlashCommand& command,
                                                              SlashContext ctx) {
  switch (command.kind) {
    case SlashCommand::Kind::kCommand:
      // parse_slash_command always sets the row for kCommand.
      return command.row->handler(command.text, ctx);
    case SlashCommand::Kind::kUnknown:
      return message(texts::ui_text_args("slash_unknown_command", {{"command", command.text}}) +
                     "\n\n" + slash_help_text());
    case SlashCommand::Kind::kNotACommand:
      break;
  }
  return SlashOutcome{};
}

}  // namespace kavro::tui
