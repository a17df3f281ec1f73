// SQLite persistence of sessions. A save writes, in one transaction, the session row and
// the message rows that differ from what this connection last wrote or read for the session:
// after an append that is the new rows alone, so a save costs the same early and late in a
// long session, and in a resumed one. A crash leaves the previous save intact.
#include "kavro/session/store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavro/config/paths.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
#include "sqlite.hpp"
#include "tool_calls_json.hpp"

namespace kavro::session {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    cwd TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    tool_call_id TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_messages_session_time ON messages(session_id, created_at);
)sql";

constexpr std::string_view kSelectSession =
    "SELECT id, title, cwd, created_at, updated_at FROM sessions WHERE id = ?1";
// Time order, not rowid: once any program has written a row at the largest rowid, SQLite
// hands out random ones, and a turn appended later would load out of order. A session's own
// messages never share a time (Session::push_message); rowid only orders equal times that
// some other writer left. idx_messages_session_time hands the rows over in this order: sorting
// them instead costs twice the load of a long session, and more once the sort spills to disk.
constexpr std::string_view kSelectMessages =
    "SELECT id, role, content, tool_calls, tool_call_id, created_at\n"
    "FROM messages WHERE session_id = ?1 ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kListIds = "SELECT id FROM sessions ORDER BY updated_at DESC LIMIT ?1";
constexpr std::string_view kListSummaries =
    "SELECT id, title, cwd, updated_at FROM sessions ORDER BY updated_at DESC LIMIT ?1";
constexpr std::string_view kNewestId = "SELECT id FROM sessions ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kUpsertSession =
    "INSERT INTO sessions (id, title, cwd, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "title = excluded.title,\n"
    "cwd = excluded.cwd,\n"
    "updated_at = excluded.updated_at";
constexpr std::string_view kClearMessages = "DELETE FROM messages WHERE session_id = ?1";
constexpr std::string_view kDeleteMessage =
    "DELETE FROM messages WHERE id = ?1 AND session_id = ?2";
// Moves on whenever another connection commits to the file; our own commits leave it.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, session_id, role, content, tool_calls, tool_call_id, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?1";

SessionError db_error(const sqlite::Error& e) { return SessionError::database(e.text); }

// Bad stored data travels as a database error in the form of SQLite's invalid-parameter
// error, carrying the parser's message.
SessionError bad_stored_value(std::string_view parser_message) {
  return SessionError::database(fmt::format("Invalid parameter name: {}", parser_message));
}

Role parse_role(std::string_view text) {
  if (text == "tool") return Role::kTool;
  if (text == "assistant") return Role::kAssistant;
  if (text == "system") return Role::kSystem;
  return Role::kUser;
}

// SQLite's LIMIT takes a signed 64-bit number; anything larger means no limit anyway.
std::int64_t bounded_limit(std::size_t limit) {
  return limit > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit);
}

std::string cwd_text(const std::filesystem::path& cwd) {
  return support::to_utf8_lossy(cwd.native());
}

// Fails the surrounding function with a database error when `r` holds an error.
#define KAVRO_TRY_DB(r)                                   \
  do {                                                    \
    if (auto&& kavro_r_ = (r); !kavro_r_) {               \
      return std::unexpected(db_error(kavro_r_.error())); \
    }                                                     \
  } while (false)

// The session row alone (messages empty), with the checks every reader of a session makes:
// kNotFound without a row, kDatabase when it cannot be read or a time does not parse.
std::expected<Session, SessionError> read_session_row(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare(kSelectSession);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  KAVRO_TRY_DB(stmt->bind_text(1, id));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(SessionError::not_found(std::string(id)));

  auto sid = stmt->text(0);
  auto title = stmt->optional_text(1);
  auto cwd = stmt->text(2);
  auto created = stmt->text(3);
  auto updated = stmt->text(4);
  if (!sid) return std::unexpected(db_error(sid.error()));
  if (!title) return std::unexpected(db_error(title.error()));
  if (!cwd) return std::unexpected(db_error(cwd.error()));
  if (!created) return std::unexpected(db_error(created.error()));
  if (!updated) return std::unexpected(db_error(updated.error()));

  const auto created_at = support::parse_rfc3339(*created);
  if (!created_at) return std::unexpected(bad_stored_value(created_at.error()));
  const auto updated_at = support::parse_rfc3339(*updated);
  if (!updated_at) return std::unexpected(bad_stored_value(updated_at.error()));

  Session session;
  session.id = std::move(*sid);
  session.title = std::move(*title);
  session.cwd = std::filesystem::path(std::move(*cwd));
  session.created_at = *created_at;
  session.updated_at = *updated_at;
  return session;
}

// Whether a message row holds exactly what a save of `m`, the message it loaded as, writes
// (the texts of id, content and tool_call_id were checked as they were read). Rows written by
// another program may not: a capitalised role, a time with another offset, a tool-call list
// in another JSON form.
bool row_is_exact(const Message& m, std::string_view role, const std::optional<std::string>& calls,
                  std::string_view created, std::string& calls_json, support::Rfc3339Buffer& time) {
  if (llm::role_name(m.role) != role) return false;
  if (support::format_rfc3339(time, m.created_at) != created) return false;
  if (!calls) return true;
  write_tool_calls_json(*m.tool_calls, calls_json);
  return calls_json == *calls;
}

// Hands each message of the session to `use` in session order, one at a time, so a caller
// that only passes them on never holds them all. `exact`, when given, is cleared unless every
// row is exactly what a save of the loaded message writes.
template <typename Use>
std::expected<void, SessionError> for_each_message_row(sqlite::Database& db, std::string_view id,
                                                       Use use, bool* exact = nullptr) {
  auto stmt = db.prepare(kSelectMessages);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  KAVRO_TRY_DB(stmt->bind_text(1, id));
  std::string calls_json;
  support::Rfc3339Buffer time;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return {};
    auto mid = stmt->text(0, exact);
    auto role = stmt->text(1);
    auto content = stmt->text(2, exact);
    auto calls = stmt->optional_text(3);
    auto call_id = stmt->optional_text(4, exact);
    auto created = stmt->text(5);
    if (!mid) return std::unexpected(db_error(mid.error()));
    if (!role) return std::unexpected(db_error(role.error()));
    if (!content) return std::unexpected(db_error(content.error()));
    if (!calls) return std::unexpected(db_error(calls.error()));
    if (!call_id) return std::unexpected(db_error(call_id.error()));
    if (!created) return std::unexpected(db_error(created.error()));

    Message m;
    m.id = std::move(*mid);
    m.role = parse_role(*role);
    m.content.text = std::move(*content);
    if (*calls) {
      auto parsed = parse_tool_calls_json(**calls);
      if (!parsed) return std::unexpected(bad_stored_value(parsed.error()));
      m.tool_calls = std::move(*parsed);
    }
    m.tool_call_id = std::move(*call_id);
    const auto created_at = support::parse_rfc3339(*created);
    m.created_at = created_at ? *created_at : support::utc_now();
    if (exact != nullptr && *exact) {
      *exact = created_at && row_is_exact(m, *role, *calls, *created, calls_json, time);
    }
    use(std::move(m));
  }
}

std::expected<Session, SessionError> load_session_rows(sqlite::Database& db, std::string_view id,
                                                       bool* exact = nullptr) {
  auto session = read_session_row(db, id);
  if (!session) return session;
  auto messages = for_each_message_row(
      db, id, [&session](Message&& m) { session->messages.push_back(std::move(m)); }, exact);
  if (!messages) return std::unexpected(messages.error());
  return session;
}

// The messages of one session as this connection last committed or read them, and the file's
// data version then. While no other connection has written since, the rows in the file are
// exactly these, so a save needs to write only where the session now differs from them.
struct WrittenSession {
  std::string id;
  std::vector<Message> messages;
  std::int64_t data_version = 0;
};

std::expected<std::int64_t, SessionError> data_version(sqlite::Database& db) {
  auto stmt = db.prepare(kDataVersion);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(SessionError::database("PRAGMA data_version gave no row"));
  return stmt->int64(0);
}

struct SaveOutcome {
  std::int64_t data_version = 0;  // read inside the transaction
  std::size_t kept = 0;           // leading stored rows left as they were
};

// Brings the file in line with `session`: the stored rows (`written`, when known and still
// current) that equal the session's first messages stay, the others are replaced. `written`
// null: nothing is known of the stored rows and all of them are replaced.
std::expected<SaveOutcome, SessionError> save_session(sqlite::Database& db, const Session& session,
                                                      const WrittenSession* written) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  const std::string created = support::format_rfc3339(session.created_at);
  const std::string updated = support::format_rfc3339(session.updated_at);
  {
    auto stmt = db.prepare(kUpsertSession);
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    KAVRO_TRY_DB(stmt->bind_text(1, session.id));
    KAVRO_TRY_DB(stmt->bind_optional_text(2, session.title));
    KAVRO_TRY_DB(stmt->bind_text(3, cwd_text(session.cwd)));
    KAVRO_TRY_DB(stmt->bind_text(4, created));
    KAVRO_TRY_DB(stmt->bind_text(5, updated));
    KAVRO_TRY_DB(stmt->run());
  }

  // Read after the first write, when this transaction holds the write lock and nobody else
  // can commit until it ends.
  const auto version = data_version(db);
  if (!version) return std::unexpected(version.error());
  if (written && written->data_version != *version) written = nullptr;

  std::size_t kept = 0;
  if (written) {
    const auto& old = written->messages;
    const std::size_t limit = std::min(old.size(), session.messages.size());
    while (kept < limit && old[kept] == session.messages[kept]) ++kept;
  }

  if (kept == 0) {
    auto stmt = db.prepare(kClearMessages);
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    KAVRO_TRY_DB(stmt->bind_text(1, session.id));
    KAVRO_TRY_DB(stmt->run());
  } else if (kept < written->messages.size()) {
    auto stmt = db.prepare(kDeleteMessage);
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    for (std::size_t i = kept; i < written->messages.size(); ++i) {
      KAVRO_TRY_DB(stmt->bind_text(1, written->messages[i].id));
      KAVRO_TRY_DB(stmt->bind_text(2, session.id));
      const auto done = stmt->run();
      stmt->reset();
      KAVRO_TRY_DB(done);
    }
  }

  // New rows are later than every kept one (Session::push_message), so the stored order stays
  // the session's whatever rowids SQLite picks. Every text of a row stays alive until the reset
  // after its insert (the buffers outlive the statement), so SQLite copies nothing.
  if (kept < session.messages.size()) {
    std::string calls_json;
    support::Rfc3339Buffer time;
    auto insert = db.prepare(kInsertMessage);
    if (!insert) return std::unexpected(db_error(insert.error()));
    for (std::size_t i = kept; i < session.messages.size(); ++i) {
      const Message& m = session.messages[i];
      KAVRO_TRY_DB(insert->bind_static_text(1, m.id));
      KAVRO_TRY_DB(insert->bind_static_text(2, session.id));
      KAVRO_TRY_DB(insert->bind_static_text(3, llm::role_name(m.role)));
      KAVRO_TRY_DB(insert->bind_static_text(4, m.content.text));
      if (m.tool_calls) {
        write_tool_calls_json(*m.tool_calls, calls_json);
        KAVRO_TRY_DB(insert->bind_static_text(5, calls_json));
      }  // else NULL, as reset() left it
      if (m.tool_call_id) KAVRO_TRY_DB(insert->bind_static_text(6, *m.tool_call_id));
      KAVRO_TRY_DB(insert->bind_static_text(7, support::format_rfc3339(time, m.created_at)));
      const auto done = insert->run();
      insert->reset();
      KAVRO_TRY_DB(done);
    }
  }
  KAVRO_TRY_DB(tx->commit());
  return SaveOutcome{*version, kept};
}

std::string export_line(const Message& m) {
  nlohmann::json line = nlohmann::json::object();
  line["content"] = nlohmann::json{{"Text", m.content.text}};
  line["created_at"] = support::format_rfc3339(m.created_at, support::UtcSuffix::kZ);
  line["id"] = m.id;
  line["role"] = llm::role_name(m.role);
  line["tool_call_id"] = m.tool_call_id ? nlohmann::json(*m.tool_call_id) : nlohmann::json();
  if (m.tool_calls) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& c : *m.tool_calls) {
      calls.push_back({{"arguments", c.arguments}, {"id", c.id}, {"name", c.name}});
    }
    line["tool_calls"] = std::move(calls);
  } else {
    line["tool_calls"] = nullptr;
  }
  return support::json_dump(line);
}

}  // namespace

struct SessionStore::Impl {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  sqlite::Database db;
  // The session saved or loaded last (one is enough: a run works on one session at a time);
  // guarded by mutex. Empty after a failed save, so the next one rewrites the session whole.
  std::optional<WrittenSession> written;

  // Reads session `id` inside the caller's transaction, so the data version and the rows
  // belong to one snapshot, and remembers the rows for the next save when they are exactly
  // what a save writes. A version newer than the rows would let the save miss a change;
  // one older only costs a whole rewrite.
  std::expected<Session, SessionError> load_remembered(std::string_view id) {
    written.reset();
    const auto version = data_version(db);
    if (!version) return std::unexpected(version.error());
    bool exact = true;
    auto session = load_session_rows(db, id, &exact);
    if (session && exact) written.emplace(WrittenSession{session->id, session->messages, *version});
    return session;
  }

  // Runs `op` on the connection under the mutex. An exception leaving `op` (allocation
  // failure) may have interrupted it halfway, so the store refuses all later work.
  template <typename Op>
  auto locked(Op op) -> decltype(op(db)) {
    std::lock_guard lock(mutex);
    if (poisoned) return std::unexpected(SessionError::lock_poisoned());
    support::ScopeExit poison([this] { poisoned = true; });
    auto result = op(db);
    poison.release();
    return result;
  }
};

SessionStore::SessionStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionStore::~SessionStore() = default;

std::expected<std::shared_ptr<SessionStore>, SessionError> SessionStore::open(
    const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(SessionError::io(ec));
  }
  auto db = sqlite::Database::open(path.native(), busy_timeout);
  if (!db) return std::unexpected(db_error(db.error()));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  auto schema = impl->locked([](sqlite::Database& d) -> std::expected<void, SessionError> {
    if (auto r = d.exec(kSchema); !r) return std::unexpected(db_error(r.error()));
    return {};
  });
  if (!schema) return std::unexpected(schema.error());
  return std::shared_ptr<SessionStore>(new SessionStore(std::move(impl)));
}

std::expected<std::shared_ptr<SessionStore>, SessionError> SessionStore::open_default() {
  return open(config::expand_home(kDefaultDatabasePath));
}

std::expected<void, SessionError> SessionStore::save(const Session& session) const {
  return impl_->locked([&](sqlite::Database& db) -> std::expected<void, SessionError> {
    auto& written = impl_->written;
    const WrittenSession* known = written && written->id == session.id ? &*written : nullptr;
    auto saved = save_session(db, session, known);
    if (!saved) {
      written.reset();
      return std::unexpected(std::move(saved.error()));
    }
    // Only the messages past the kept start are copied, so the copy costs what the save did.
    if (!known) written.emplace(WrittenSession{session.id, {}, 0});
    auto& stored = written->messages;
    stored.resize(saved->kept);
    stored.insert(stored.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(saved->kept),
                  session.messages.end());
    written->data_version = saved->data_version;
    return {};
  });
}

std::expected<Session, SessionError> SessionStore::load(std::string_view id) const {
  return impl_->locked([&](sqlite::Database& db) -> std::expected<Session, SessionError> {
    // One snapshot for the data version and every row.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto session = impl_->load_remembered(id);
    if (!session) return session;
    KAVRO_TRY_DB(tx->commit());
    return session;
  });
}

std::expected<std::vector<Session>, SessionError> SessionStore::list_recent(
    std::size_t limit) const {
  return impl_->locked(
      [&](sqlite::Database& db) -> std::expected<std::vector<Session>, SessionError> {
        std::vector<std::string> ids;
        {
          auto stmt = db.prepare(kListIds);
          if (!stmt) return std::unexpected(db_error(stmt.error()));
          KAVRO_TRY_DB(stmt->bind_int64(1, bounded_limit(limit)));
          for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            auto id = stmt->text(0);
            if (!id) return std::unexpected(db_error(id.error()));
            ids.push_back(std::move(*id));
          }
        }
        std::vector<Session> sessions;
        sessions.reserve(ids.size());
        for (const auto& id : ids) {
          auto s = load_session_rows(db, id);
          if (!s) return std::unexpected(s.error());
          sessions.push_back(std::move(*s));
        }
        return sessions;
      });
}

std::expected<std::vector<SessionSummary>, SessionError> SessionStore::list_recent_summaries(
    std::size_t limit) const {
  return impl_->locked(
      [&](sqlite::Database& db) -> std::expected<std::vector<SessionSummary>, SessionError> {
        auto stmt = db.prepare(kListSummaries);
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        KAVRO_TRY_DB(stmt->bind_int64(1, bounded_limit(limit)));
        std::vector<SessionSummary> summaries;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(db_error(row.error()));
          if (!*row) return summaries;
          auto id = stmt->text(0);
          auto title = stmt->optional_text(1);
          auto cwd = stmt->text(2);
          auto updated = stmt->text(3);
          if (!id) return std::unexpected(db_error(id.error()));
          if (!title) return std::unexpected(db_error(title.error()));
          if (!cwd) return std::unexpected(db_error(cwd.error()));
          if (!updated) return std::unexpected(db_error(updated.error()));
          const auto updated_at = support::parse_rfc3339(*updated);
          if (!updated_at) return std::unexpected(bad_stored_value(updated_at.error()));
          summaries.push_back(SessionSummary{std::move(*id), std::move(*title),
                                             std::filesystem::path(std::move(*cwd)), *updated_at});
        }
      });
}

std::expected<std::optional<Session>, SessionError> SessionStore::latest() const {
  return impl_->locked(
      [&](sqlite::Database& db) -> std::expected<std::optional<Session>, SessionError> {
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return std::unexpected(db_error(tx.error()));
        std::string id;
        {
          auto stmt = db.prepare(kNewestId);
          if (!stmt) return std::unexpected(db_error(stmt.error()));
          auto row = stmt->step();
          if (!row) return std::unexpected(db_error(row.error()));
          if (!*row) return std::optional<Session>();
          auto text = stmt->text(0);
          if (!text) return std::unexpected(db_error(text.error()));
          id = std::move(*text);
        }
        auto s = impl_->load_remembered(id);
        if (!s) return std::unexpected(s.error());
        KAVRO_TRY_DB(tx->commit());
        return std::optional<Session>(std::move(*s));
      });
}

std::expected<void, SessionError> SessionStore::delete_session(std::string_view id) const {
  return impl_->locked([&](sqlite::Database& db) -> std::expected<void, SessionError> {
    auto stmt = db.prepare(kDeleteSession);
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    KAVRO_TRY_DB(stmt->bind_text(1, id));
    KAVRO_TRY_DB(stmt->run());
    if (impl_->written && impl_->written->id == id) impl_->written.reset();
    if (db.changes() == 0) return std::unexpected(SessionError::not_found(std::string(id)));
    return {};
  });
}

std::expected<std::string, SessionError> SessionStore::export_jsonl(std::string_view id) const {
  return impl_->locked([&](sqlite::Database& db) -> std::expected<std::string, SessionError> {
    // The row is read for its checks only: a missing or damaged session fails as a load does.
    if (auto row = read_session_row(db, id); !row) return std::unexpected(row.error());
    std::string out;
    bool first = true;
    auto written = for_each_message_row(db, id, [&](Message&& m) {
      if (!first) out.push_back('\n');
      first = false;
      out += export_line(m);
    });
    if (!written) return std::unexpected(written.error());
    return out;
  });
}

}  // namespace kavro::session
