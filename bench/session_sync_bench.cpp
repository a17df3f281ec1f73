// What durability costs per saved message: one committed transaction that appends one message
// row, on a real file, under the journal settings worth considering. The store uses the
// write-ahead log with synchronous=FULL (one sync per commit, nothing committed is lost on
// power failure); the others show what the alternatives would cost or save:
//   rollback journal, FULL  SQLite's default: journal, database and folder syncs per commit
//   WAL, FULL               the store's setting
//   WAL, NORMAL             no sync at commit: survives a killed process, but the last
//                           commits can vanish on power failure
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "kavro/testsupport/temp_env.hpp"

namespace {

void exec(sqlite3* db, const char* sql, benchmark::State& state) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    state.SkipWithError(error != nullptr ? error : "sqlite3_exec failed");
    sqlite3_free(error);
  }
}

void BM_CommitOneMessage(benchmark::State& state, const char* journal, const char* sync) {
  kavro::testsupport::TempDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() / "sessions.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("open failed");
    sqlite3_close(db);
    return;
  }
  exec(db, (std::string("PRAGMA journal_mode = ") + journal).c_str(), state);
  exec(db, (std::string("PRAGMA synchronous = ") + sync).c_str(), state);
  exec(db,
       "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT "
       "NULL, content TEXT NOT NULL, tool_calls TEXT, tool_call_id TEXT, created_at TEXT NOT "
       "NULL)",
       state);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, session_id, role, content, created_at) "
                     "VALUES (?1, 's', 'tool', ?2, '2026-12-13T12:00:00+00:00')",
                     -1, &insert, nullptr);
  const std::string content(400, 'x');
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(n++);
    exec(db, "BEGIN DEFERRED", state);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, content.c_str(), static_cast<int>(content.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
    exec(db, "COMMIT", state);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_CommitOneMessage, rollback_full, "DELETE", "FULL")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitOneMessage, wal_full, "WAL", "FULL")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommitOneMessage, wal_normal, "WAL", "NORMAL")->Unit(benchmark::kMicrosecond);

}  // namespace
