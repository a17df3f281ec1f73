// `session list|delete|export`: the saved conversations, straight from the session database.
#include <fmt/format.h>

#include "kavro/cli/commands.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/session/store.hpp"
#include "kavro/support/local_time.hpp"
#include "kavro/support/terminal_text.hpp"

namespace kavro::cli {
namespace {

Status list(const session::SessionStore& store, const SessionList& command) {
  // Only the session rows: a listing prints nothing of the messages.
  auto sessions = store.list_recent_summaries(command.limit);
  if (!sessions) return std::unexpected(to_error(sessions.error()));
  if (sessions->empty()) return print_out("No sessions found.\n");
  // Every text of a row comes from the database, which any program may have written: a folder
  // named with escape sequences must not drive the terminal, nor a line break fake another row.
  const auto shown = [](std::string_view text) {
    return support::escape_control_chars(text, support::LineBreaks::kEscape);
  };
  std::string out;
  for (const auto& s : *sessions) {
    out += fmt::format("{}  {}  cwd={}  updated={}\n", shown(s.id),
                       s.title ? shown(*s.title) : "(untitled)", shown(s.cwd.native()),
                       support::format_local_minute(s.updated_at));
  }
  return print_out(out);
}

Status remove(const session::SessionStore& store, const SessionDelete& command) {
  if (auto deleted = store.delete_session(command.id); !deleted) {
    return std::unexpected(to_error(deleted.error()));
  }
  return print_out(fmt::format("Deleted session {}\n", command.id));
}

Status export_jsonl(const session::SessionStore& store, const SessionExport& command) {
  if (command.format != "jsonl") {
    return std::unexpected(
        support::Error(fmt::format("unsupported export format: {} (only jsonl)", command.format)));
  }
  auto text = store.export_jsonl(command.id);
  if (!text) return std::unexpected(to_error(text.error()));
  *text += '\n';
  return print_out(*text);
}

}  // namespace

Status session_command(SessionCommand command) {
  auto store = session::SessionStore::open_default();
  if (!store) return std::unexpected(to_error(store.error()).context("open session store"));
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SessionList>) {
          return list(**store, c);
        } else if constexpr (std::is_same_v<T, SessionDelete>) {
          return remove(**store, c);
        } else {
          return export_jsonl(**store, c);
        }
      },
      command);
}

}  // namespace kavro::cli
