// Slash commands: the one parser that decides whether a submitted line is a prompt for the agent
// or a command (shared by the line interface and the full-screen interface), and the command
// table that completion offers while the user types.
//
// Everything here is a pure function of its input: no state, no failure, no UI-text lookup, so
// any thread may call it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tui {

// One parsed line. `text` is the payload of the kinds that carry one (named beside each kind)
// and empty for the others.
struct SlashCommand {
  enum class Kind {
    kHelp,
    kExit,
    kClear,
    kCompact,
    kModel,     // text: the model name
    kProvider,  // text: the provider name
    kSessionList,
    kSessionNew,
    kSessionResume,  // text: the session id
    kCopy,
    kCopyLast,
    kLanguage,  // text: the requested language, empty when none was given
    kTokens,
    kSkillList,
    kSkillShow,    // text: the skill name
    kUnknown,      // text: the whole trimmed line, as typed
    kNotACommand,  // text: the whole trimmed line (a prompt); empty for a blank line
  };

  Kind kind = Kind::kNotACommand;
  std::string text;

  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// One entry of the command table: the command as the user types it (sub-command included) and
// the UI-text key of its one-line description.
struct SlashCommandInfo {
  std::string_view command;
  std::string_view description_key;
};

// The commands offered to the user, in the order of the command popup and of every completion
// list. The parser accepts a few more spellings ("/skills", "/skill NAME") than are offered.
inline constexpr std::array<SlashCommandInfo, 17> kSlashCommands{{
    {"/help", "slash_help_desc"},
    {"/exit", "slash_exit_desc"},
    {"/quit", "slash_quit_desc"},
    {"/clear", "slash_clear_desc"},
    {"/compact", "slash_compact_desc"},
    {"/copy", "slash_copy_desc"},
    {"/copy last", "slash_copy_last_desc"},
    {"/model", "slash_model_desc"},
    {"/provider", "slash_provider_desc"},
    {"/language", "slash_language_desc"},
    {"/lang", "slash_lang_desc"},
    {"/tokens", "slash_tokens_desc"},
    {"/skill list", "slash_skill_list_desc"},
    {"/skill show", "slash_skill_show_desc"},
    {"/session list", "slash_session_list_desc"},
    {"/session new", "slash_session_new_desc"},
    {"/session resume", "slash_session_resume_desc"},
}};

// Parses one submitted line. The line is trimmed by the Unicode White_Space set; a blank line or
// one that does not start with "/" is a prompt (`kNotACommand`). Words are split at runs of
// white space (line feeds included, so a multi-line input is one command); the command word and
// sub-command words are matched after ASCII lower-casing, payloads keep their case. Never fails.
[[nodiscard]] SlashCommand parse_slash_command(std::string_view input);

// The table entries whose command starts with the trimmed, ASCII lower-cased input, in table
// order; all of them for "/" alone, none when the input does not start with "/". The pointers
// refer into `kSlashCommands`.
[[nodiscard]] std::vector<const SlashCommandInfo*> slash_completions(std::string_view input);

}  // namespace kavro::tui
