// Keeps every conversation in one SQLite file so it can be resumed, listed, deleted and
// exported after the process ends. Write-through: the caller saves the session after every
// change, and a save brings the session's rows in line in one transaction, so a crash at any
// point leaves the previous save complete. While a store is open, the newest commits may sit
// in the write-ahead log beside the file ("<file>-wal", with its index "<file>-shm"); the last
// connection to close folds the log into the file and removes both, so while no store has the
// file open, the file alone holds everything. After a crash the next open recovers the log.
//
// Thread safety: one connection behind a blocking mutex; every operation holds it for its
// whole duration, so operations of one store never overlap. Share the store through the
// shared_ptr that open returns. Other processes may use the same file; SQLite's locking
// serialises them, each waiting up to the busy time-out.
//
// Errors: every operation returns a SessionError instead of throwing. An operation that
// left through an exception (only std::bad_alloc can) poisons the store: that and every
// later call gives kLockPoisoned.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/session/session.hpp"
#include "kavro/session/session_error.hpp"

namespace kavro::session {

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// The fixed database file; "~/" is expanded with HOME (left relative when HOME is unset).
inline constexpr std::string_view kDefaultDatabasePath = "~/.local/share/kavro/sessions.db";

// What a listing shows of a session: its row, without the messages.
struct SessionSummary {
  std::string id;
  std::optional<std::string> title;
  std::filesystem::path cwd;
  UtcTime updated_at;

  bool operator==(const SessionSummary&) const = default;
};

class SessionStore {
 public:
  // Opens (creating when missing) the database at `path`, creating its parent folders, and
  // makes sure the tables exist. Errors: kIo (folders), kDatabase (open or schema).
  [[nodiscard]] static std::expected<std::shared_ptr<SessionStore>, SessionError> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  // open() on kDefaultDatabasePath.
  [[nodiscard]] static std::expected<std::shared_ptr<SessionStore>, SessionError> open_default();

  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // After it returns, the stored session equals `session`. One transaction; on failure the
  // database keeps the previous save. Writes the session row and only the message rows that
  // differ from what this store last saved or loaded of the session: after an append, just
  // the new rows, so the cost does not grow with the session's length, also on the first save
  // after a load. The session's rows are rewritten from the first change on by a save after
  // earlier messages changed (clear, compaction, an edit in place), and rewritten whole by
  // the first save of a session this store has neither saved nor loaded, a save after another
  // connection wrote to the file since, a save after a failed one, and the first save after
  // a load that found rows a save would not write the same way (written by another program).
  // The store remembers one session: saving or loading another one forgets the previous.
  [[nodiscard]] std::expected<void, SessionError> save(const Session& session) const;

  // The session with all its messages in the order they were saved, read in one read
  // transaction; the store remembers what it read, for the next save. kNotFound when there is
  // no such session; kDatabase when a row cannot be read or a session time or tool-call list
  // does not parse. A message time that does not parse becomes the current time, and an
  // unknown role text loads as a user message.
  [[nodiscard]] std::expected<Session, SessionError> load(std::string_view id) const;

  // Up to `limit` sessions, fully loaded, most recently updated first. One session that
  // cannot be loaded fails the whole list.
  [[nodiscard]] std::expected<std::vector<Session>, SessionError> list_recent(
      std::size_t limit) const;

  // The same sessions in the same order as list_recent, reading only the session rows, so
  // its cost does not grow with the messages. kDatabase when a row cannot be read or its
  // updated_at does not parse; damage in a session's messages does not show here.
  [[nodiscard]] std::expected<std::vector<SessionSummary>, SessionError> list_recent_summaries(
      std::size_t limit) const;

  // The most recently updated session of any working directory, or nullopt when none. Read
  // and remembered as load() does.
  [[nodiscard]] std::expected<std::optional<Session>, SessionError> latest() const;

  // Removes the session and (through the foreign key) its messages; kNotFound when absent.
  [[nodiscard]] std::expected<void, SessionError> delete_session(std::string_view id) const;

  // One compact JSON line per message (keys content, created_at, id, role, tool_call_id,
  // tool_calls), joined by "\n" with none after the last; "" for a session without messages.
  // Errors as load(); the lines are written as the rows are read, never holding the session.
  [[nodiscard]] std::expected<std::string, SessionError> export_jsonl(std::string_view id) const;

 private:
  struct Impl;
  explicit SessionStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::session
