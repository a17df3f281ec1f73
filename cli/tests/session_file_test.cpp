// The session database as other programs find it around kavro runs: whole in sessions.db
// alone once kavro has exited, and written by a resumed run (`-c -p`) by appending, with the
// same cost per turn whatever the session's length, while a change another connection made
// after the run loaded the session is still saved over whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro/session/store.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::Gate;
using testsupport::HttpTestResponse;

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

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error != nullptr ? error : "");
  sqlite3_free(error);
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

// Holds a read transaction whose snapshot includes a frame of the write-ahead log, so neither
// kavro's checkpoints nor its close can restart or remove the log while it lives: the log
// only grows, by exactly the pages kavro commits.
class PinnedLog {
 public:
  explicit PinnedLog(const std::filesystem::path& db)
      : wal_(db.native() + "-wal"), db_(open_sqlite(db.native(), SQLITE_OPEN_READWRITE)) {
    if (!db_) return;
    exec(db_.get(), "PRAGMA user_version = 7");  // a frame in the log
    exec(db_.get(), "BEGIN; SELECT count(*) FROM sessions");
    EXPECT_GT(size(), 0u);
  }
  std::uintmax_t size() const { return std::filesystem::file_size(wal_); }

 private:
  std::filesystem::path wal_;
  SqliteHandle db_;
};

class SessionFileTest : public testing::KavroTest {
 protected:
  std::filesystem::path db_path() const { return home() / ".local/share/kavro/sessions.db"; }

  // A session of `n` messages saved by an earlier run in the working folder, and the folder's
  // database holding nothing else.
  session::Session store_earlier_session(std::size_t n) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path().native() + suffix);
    }
    session::Session s = session::Session::create(work_);
    for (std::size_t i = 0; i < n; ++i) {
      // Short, so 5,000 of them stay below the context budget and no compaction runs.
      const std::string text = "message " + std::to_string(i);
      if (i % 2 == 0) {
        s.push_message(session::Role::kUser, text);
      } else {
        s.push_assistant(text);
      }
    }
    auto store = session::SessionStore::open(db_path());
    EXPECT_TRUE(store.has_value());
    if (store) {
      EXPECT_TRUE((*store)->save(s).has_value());
    }
    return s;
  }

  // The stored session `s` followed by the prompt and answer of one turn, nothing else.
  void expect_turn_appended(const session::Session& s, const std::string& prompt,
                            const std::string& answer) {
    auto store = session::SessionStore::open(db_path());
    ASSERT_TRUE(store.has_value());
    auto stored = (*store)->load(s.id);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_EQ(stored->messages.size(), s.messages.size() + 2);
    EXPECT_TRUE(std::equal(s.messages.begin(), s.messages.end(), stored->messages.begin()));
    EXPECT_EQ(stored->messages[s.messages.size()].content.text, prompt);
    EXPECT_EQ(stored->messages.back().content.text, answer);
  }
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

TEST_F(SessionFileTest, ATurnOnAResumedSessionWritesTheSameAtAnyLength) {
  std::vector<std::uintmax_t> bytes;
  for (const std::size_t n : {10, 1000, 5000}) {
    SCOPED_TRACE(n);
    const session::Session earlier = store_earlier_session(n);
    server_.enqueue(text_answer({"answer ", std::to_string(n)}));
    {
      const PinnedLog log(db_path());
      const auto before = log.size();
      const auto run = kavro({"-c", "-p", "next"});
      ASSERT_EQ(run.status, 0) << report(run);
      bytes.push_back(log.size() - before);
    }
    expect_turn_appended(earlier, "next", "answer " + std::to_string(n));
  }
  EXPECT_LE(*std::max_element(bytes.begin(), bytes.end()),
            2 * *std::min_element(bytes.begin(), bytes.end()))
      << "bytes per turn at 10, 1000, 5000 messages: " << ::testing::PrintToString(bytes);
  std::printf("bytes per turn at 10, 1000, 5000 messages: %s\n",
              ::testing::PrintToString(bytes).c_str());
}

// Once any program has written a row at the largest rowid, SQLite picks new rowids at random.
// Turns of resumed runs must still be stored, and sent with the next run, in the order they
// happened: each tool result after its call, none made up for a call that seems unanswered.
TEST_F(SessionFileTest, TurnsAfterARowAtTheLargestRowidAreStoredAndSentInOrder) {
  const session::Session earlier = store_earlier_session(2);
  {
    auto raw = open_sqlite(db_path().native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    exec(raw.get(),
         "INSERT INTO sessions (id, cwd, created_at, updated_at) VALUES ('other', '/o', "
         "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
    exec(raw.get(),
         "INSERT INTO messages (rowid, id, session_id, role, content, created_at) VALUES "
         "(9223372036854775807, 'far', 'other', 'user', 'x', '2020-01-01T00:00:00+00:00')");
  }
  testsupport::write_file(work_ / "notes.txt", "noted");
  std::vector<std::string> expected;
  for (const auto& m : earlier.messages) {
    expected.push_back(std::string(llm::role_name(m.role)) + " " + m.content.text);
  }
  for (int turn = 0; turn < 3; ++turn) {
    const std::string n = std::to_string(turn);
    server_.enqueue(tool_call("read", {{"path", "notes.txt"}}, "call_" + n));
    server_.enqueue(text_answer({"answer " + n}));
    const auto run = kavro({"-c", "--yes", "-p", "turn " + n});
    ASSERT_EQ(run.status, 0) << report(run);
    expected.insert(expected.end(), {"user turn " + n, "assistant call_" + n, "tool call_" + n,
                                     "assistant answer " + n});
  }
  server_.enqueue(text_answer({"last"}));
  const auto run = kavro({"-c", "-p", "check"});
  ASSERT_EQ(run.status, 0) << report(run);

  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_EQ(sessions[0].id, earlier.id);
  std::vector<std::string> stored;
  for (const auto& m : sessions[0].messages) {
    std::string text = m.content.text;
    if (m.tool_calls && !m.tool_calls->empty()) text = m.tool_calls->front().id;
    if (m.tool_call_id) text = *m.tool_call_id;
    stored.push_back(std::string(llm::role_name(m.role)) + " " + text);
  }
  expected.insert(expected.end(), {"user check", "assistant last"});
  EXPECT_EQ(stored, expected);

  const auto body = nlohmann::json::parse(server_.requests().back().body);
  std::vector<std::string> sent;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "system") continue;
    std::string text = m.value("content", "");
    if (m.contains("tool_calls")) text = m["tool_calls"][0]["id"];
    if (m.contains("tool_call_id")) text = m["tool_call_id"];
    sent.push_back(m["role"].get<std::string>() + " " + text);
  }
  expected.pop_back();  // the answer to this very request
  EXPECT_EQ(sent, expected);
}

// Between the run's load (and its save of the prompt) and its save of the answer, another
// connection appends to the session and changes a stored message: the run's save puts the
// session back as the run has it.
TEST_F(SessionFileTest, ASessionChangedByAnotherConnectionAfterTheLoadIsSavedWhole) {
  const session::Session earlier = store_earlier_session(20);
  auto asked = std::make_shared<Gate>();
  auto answer = std::make_shared<Gate>();
  HttpTestResponse response = text_answer({"mine"});
  response.steps.insert(response.steps.begin(),
                        {HttpTestResponse::Step{HttpTestResponse::Step::Kind::kSignal, {}, asked},
                         HttpTestResponse::Step{HttpTestResponse::Step::Kind::kWait, {}, answer}});
  server_.enqueue(std::move(response));

  testing::KavroRun run;
  std::thread kavro_thread([&] { run = kavro({"-c", "-p", "next"}); });
  {
    const support::ScopeExit finish([&] {
      answer->open();
      kavro_thread.join();
    });
    ASSERT_TRUE(asked->wait_for(60'000)) << "the request never came";
    auto other = session::SessionStore::open(db_path());
    ASSERT_TRUE(other.has_value());
    auto theirs = (*other)->load(earlier.id);
    ASSERT_TRUE(theirs.has_value());
    ASSERT_EQ(theirs->messages.size(), earlier.messages.size() + 1);  // the prompt is saved
    theirs->push_message(session::Role::kUser, "from another run");
    ASSERT_TRUE((*other)->save(*theirs).has_value());
    auto raw = open_sqlite(db_path().native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    exec(raw.get(),
         "UPDATE messages SET content = 'changed' WHERE id = '" + earlier.messages[3].id + "'");
  }
  ASSERT_EQ(run.status, 0) << report(run);
  expect_turn_appended(earlier, "next", "mine");
}

}  // namespace
}  // namespace kavro::cli
