// SQLite's error text is taken from the connection right after the failing call, while it
// still describes that failure.
#include "sqlite.hpp"

#include <fmt/format.h>

#include <utility>

#include "kavro/support/utf8.hpp"

namespace kavro::session::sqlite {
namespace {

// About 1 MiB of log: a prompt writes some ten pages, so a checkpoint every few dozen prompts.
constexpr int kCheckpointPages = 256;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_BLOB:
      return "blob";
    case SQLITE_NULL:
      return "null";
    default:
      return "text";
  }
}

}  // namespace

Result<Database> Database::open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes `raw` on every path below, also when the open failed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    return std::unexpected(db.last_error(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  const auto ms = busy_timeout.count();
  if (const int brc = sqlite3_busy_timeout(raw, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
      brc != SQLITE_OK) {
    return std::unexpected(db.last_error(brc));
  }
  // Cascading deletes depend on this; SQLite's compiled-in default is off.
  if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  // A commit in the default rollback journal costs three syncs; the write-ahead log needs one,
  // and with synchronous=FULL every commit is still on disk when it returns, so no saved
  // message is lost even on power failure. Where the log cannot be used (a file system
  // without shared memory, another connection holding the file), SQLite keeps the rollback
  // journal, which is just as safe, so a refusal is not an error.
  (void)db.exec("PRAGMA journal_mode = WAL");
  if (auto r = db.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
  // The last connection to close folds the log into the database and removes it, so while no
  // kavro runs, the database file alone holds every session: a copy of it is complete. After
  // a crash the log stays behind and the next open recovers it. The automatic checkpoint at a
  // commit once the log holds kCheckpointPages pages bounds the log of a long run.
  if (const int crc = sqlite3_wal_autocheckpoint(raw, kCheckpointPages); crc != SQLITE_OK) {
    return std::unexpected(db.last_error(crc));
  }
  return db;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Database::last_error(int code) const {
  if (db_ == nullptr) return Error{code, sqlite3_errstr(code)};
  return Error{code, sqlite3_errmsg(db_)};
}

Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::error(int code) const { return Error{code, sqlite3_errmsg(db_)}; }

Result<void> Statement::bind_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_static_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) return bind_text(index, *text);
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

Result<void> Statement::run() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (*r) return std::unexpected(Error{SQLITE_MISUSE, "statement returned rows"});
  return {};
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::optional<std::string>> Statement::optional_text(int column, bool* exact) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column, exact);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::int64_t Statement::int64(int column) const noexcept {
  return sqlite3_column_int64(stmt_, column);
}

Result<std::string> Statement::text(int column, bool* exact) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(Error{
        SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {}: expected text",
                                     type_name(type), column, name != nullptr ? name : "?")});
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  const std::string_view bytes(data != nullptr ? data : "", static_cast<std::size_t>(size));
  // Another program may have written bytes that are not UTF-8; the session only holds text.
  if (support::is_valid_utf8(bytes)) return std::string(bytes);
  if (exact != nullptr) *exact = false;
  return support::to_utf8_lossy(bytes);
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Best effort: when ROLLBACK itself fails, SQLite has already rolled the transaction back.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // the destructor still rolls back
  db_ = nullptr;
  return {};
}

}  // namespace kavro::session::sqlite
