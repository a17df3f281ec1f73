// A thin RAII layer over the SQLite C API: a connection, prepared statements and a
// transaction that rolls back unless committed. Errors carry SQLite's own text. Not
// thread-safe: the store's mutex serialises every use of a connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::session::sqlite {

struct Error {
  int code = SQLITE_ERROR;
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

class Statement;

class Database {
 public:
  // Read-write, created when missing, URI names accepted, no library mutex; then the busy
  // time-out, foreign-key enforcement and the journal settings (write-ahead log, a sync at
  // every commit).
  [[nodiscard]] static Result<Database> open(const std::string& path,
                                             std::chrono::milliseconds busy_timeout);

  Database() = default;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Runs one or more statements without results.
  [[nodiscard]] Result<void> exec(const char* sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] Error last_error(int code) const;
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are copied by SQLite only when it must
  // (SQLITE_TRANSIENT), so the view may die right after the call.
  [[nodiscard]] Result<void> bind_text(int index, std::string_view text);
  [[nodiscard]] Result<void> bind_optional_text(int index, const std::optional<std::string>& text);
  // Binds without a copy: `text` must stay valid until reset() or the statement's end. For
  // the rows of a bulk insert, where the copies would be most of the work.
  [[nodiscard]] Result<void> bind_static_text(int index, std::string_view text);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);

  // true: a row is ready; false: done.
  [[nodiscard]] Result<bool> step();
  // Runs to completion, expecting no rows.
  [[nodiscard]] Result<void> run();
  // Ready to run again; every parameter is unbound (NULL).
  void reset() noexcept;

  // Column access for the current row. `text` fails unless the value is text; the optional
  // form also accepts NULL. Bytes that are not UTF-8 are replaced; `exact`, when given, is
  // cleared when that happened and left alone otherwise.
  [[nodiscard]] Result<std::string> text(int column, bool* exact = nullptr) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int column,
                                                                 bool* exact = nullptr) const;
  // The value as an integer, with SQLite's conversion of other types.
  [[nodiscard]] std::int64_t int64(int column) const noexcept;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] Error error(int code) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// BEGIN DEFERRED on construction via begin(); ROLLBACK in the destructor unless commit()
// succeeded.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace kavro::session::sqlite
