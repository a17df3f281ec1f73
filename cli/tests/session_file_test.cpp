// The session database as other programs find it around kavro runs: whole in sessions.db
// alone once kavro has exited.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavro/session/store.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using testing::report;
using testing::text_answer;
using testing::tool_call;

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

SqliteHandle open_sqlite(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  SqliteHandle db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << name << ": " << sqlite3_errstr(rc);
  if (rc != SQLITE_OK) db.reset();
  return db;
}

// Every row the query gives, its columns joined by "|".
std::vector<std::string> rows(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int rc = SQLITE_ROW;
  while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      const auto* text = sqlite3_column_text(stmt, i);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(std::move(row));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return out;
}

class SessionFileTest : public testing::KavroTest {
 protected:
  std::filesystem::path db_path() const { return home() / ".local/share/kavro/sessions.db"; }
};

TEST_F(SessionFileTest, AfterPrintModeRunsTheDatabaseFileAloneHoldsEverything) {
  server_.enqueue(text_answer({"first answer"}));
  server_.enqueue(tool_call("write", {{"path", "out.txt"}, {"content", "x"}}));
  server_.enqueue(text_answer({"written"}));
  server_.enqueue(text_answer({"continued"}));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-p", "one"}, {"--yes", "-p", "write it"}, {"-c", "-p", "go on"}}) {
    const auto run = kavro(args);
    ASSERT_EQ(run.status, 0) << report(run);
  }

  const std::filesystem::path wal = db_path().native() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0)
      << "the log still holds commits";
  const auto copy = root() / "copy" / "sessions.db";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(db_path(), copy);

  std::set<std::string> expected;
  std::size_t messages = 0;
  for (const auto& s : stored_sessions()) {
    for (const auto& m : s.messages) {
      expected.insert(s.id + "|" + std::string(llm::role_name(m.role)) + "|" + m.content.text);
      ++messages;
    }
  }
  EXPECT_EQ(messages, 2u + 6u);  // a text turn; a tool turn continued by a text turn

  auto db = open_sqlite("file:" + copy.native() + "?mode=ro", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM sessions"), std::vector<std::string>{"2"});
  const auto found = rows(db.get(), "SELECT session_id, role, content FROM messages");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), messages);
}

}  // namespace
}  // namespace kavro::cli
