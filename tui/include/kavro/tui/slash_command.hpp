// Slash commands: the one parser that decides whether a submitted line is a prompt for the agent
// or a command (shared by the line interface and the full-screen interface), and the list of
// commands that completion offers while the user types.
//
// Both are driven by the command table (`SlashCommandRow`, defined with the handlers in
// slash_executor.cpp): a command is one row there, so neither the parser nor the completion
// names a command of its own.
//
// Everything here is a pure function of its input: no state, no failure, no UI-text lookup, so
// any thread may call it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/texts/ui_text_keys.hpp"

namespace kavro::tui {

// One row of the command table; opaque outside the slash-command code.
struct SlashCommandRow;

// What a command copies of the transcript to the clipboard ("/copy", "/copy last"). The
// full-screen interface copies from what it shows, on a thread of its own as it runs commands; the
// line interface has no transcript, and there the commands do nothing.
enum class SlashCopy {
  kNothing,    // not a copy command
  kAll,        // every transcript line
  kLastReply,  // the last reply only
};

// One parsed line.
struct SlashCommand {
  enum class Kind {
    kCommand,      // a row of the command table; `text` is its payload, empty when it takes none
    kUnknown,      // text: the whole trimmed line, as typed
    kNotACommand,  // text: the whole trimmed line (a prompt); empty for a blank line
  };

  Kind kind = Kind::kNotACommand;
  // The command's row; set exactly when `kind` is kCommand.
  const SlashCommandRow* row = nullptr;
  std::string text;

  // The command as offered to the user, sub-command included ("/copy last"; "/exit" for
  // "/quit"); empty unless `kind` is kCommand.
  [[nodiscard]] std::string_view name() const;
  // What the command copies; kNothing unless `kind` is kCommand and its row copies.
  [[nodiscard]] SlashCopy copies() const;

  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// One entry of the offered list: the command as the user types it (sub-command included) and
// the UI-text key of its one-line description.
struct SlashCommandInfo {
  std::string_view command;
  texts::UiKey description_key;
};

// The commands offered to the user, in the order of the command popup and of every completion
// list: each row of the command table followed by its alias, if it has one. The parser accepts
// a few more spellings ("/skills", "/skill NAME") than are offered.
extern const std::span<const SlashCommandInfo> kSlashCommands;

// Parses one submitted line. The line is trimmed by the Unicode White_Space set; a blank line or
// one that does not start with "/" is a prompt (`kNotACommand`). Words are split at runs of
// white space (line feeds included, so a multi-line input is one command); the command word and
// sub-command words are matched after ASCII lower-casing, payloads keep their case. Never fails.
[[nodiscard]] SlashCommand parse_slash_command(std::string_view input);

// The offered entries whose command starts with the trimmed, ASCII lower-cased input, in offered
// order; all of them for "/" alone, none when the input does not start with "/". The pointers
// refer into `kSlashCommands`.
[[nodiscard]] std::vector<const SlashCommandInfo*> slash_completions(std::string_view input);

}  // namespace kavro::tui
