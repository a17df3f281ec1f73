// The slash-command table: one row per command, holding everything the parser, the completion
// list, the help text and the executor know about it. A new command is a row (in
// slash_executor.cpp, beside its handler), the handler, and its texts.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/texts/ui_text_keys.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {

// Defined in slash_executor.hpp: the parser and the completion need none of them, and so none of
// what the executor works on (the agent, the session, the store).
struct SlashContext;
struct SlashOutcome;
class SlashError;

// What follows the command words.
enum class SlashPayload {
  kNone,      // nothing; words after the command are ignored
  kRequired,  // the rest of the line, which may not be empty (else the line is unknown)
  kOptional,  // the rest of the line, possibly empty
};

// How a row with a sub-command word ("/skill list") also answers its command word when no
// sub-command word of the group follows.
enum class SlashGroupRole {
  kNone,
  kAlone,    // the command word alone ("/skill")
  kAnyName,  // the command word and any other word, which starts the payload ("/skill NAME")
};

// Carries out one command with its payload. Runs where execute_slash_command runs: on the line
// interface's thread, and in the full-screen interface on the command's own thread, never on
// the thread that draws (see slash_executor.hpp for the contract).
using SlashHandler = std::expected<SlashOutcome, SlashError> (*)(const std::string& payload,
                                                                 SlashContext& context);

// Another command word offered right after its row, with the same meaning ("/quit").
struct SlashAlias {
  std::string_view word;
  texts::UiKey description_key;
};

struct SlashCommandRow {
  // The command word, optionally followed by one sub-command word ("/session resume").
  std::string_view words;
  texts::UiKey description_key;
  // The line of the /help text; the help lists the rows in table order.
  texts::UiKey help_key;
  SlashPayload payload;
  SlashHandler handler;
  std::optional<SlashAlias> alias = std::nullopt;
  // A spelling of the command word that is accepted but never offered ("/skills").
  std::string_view hidden_alias = {};
  SlashGroupRole group_role = SlashGroupRole::kNone;
  // What of the transcript the command copies; the interface that shows the transcript does it
  // itself (the handler has nothing to do).
  SlashCopy copies = SlashCopy::kNothing;

  // The command word: `words` up to its first space.
  [[nodiscard]] constexpr std::string_view command_word() const {
    return words.substr(0, words.find(' '));
  }
  // The sub-command word; empty when the row has none.
  [[nodiscard]] constexpr std::string_view sub_word() const {
    const auto space = words.find(' ');
    return space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  }
};

// The rows in offered order.
[[nodiscard]] std::span<const SlashCommandRow> slash_command_rows();

}  // namespace kavro::tui
