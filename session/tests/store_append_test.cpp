// Saves that write only what changed: whatever the session went through since the last save
// or load, the stored session equals the one in memory afterwards, and an append touches no
// earlier row, also on the first save after a load. Also the database file format: a file
// written by the previous release's store (the fixture) loads, takes appended saves, and
// keeps the rows that release writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kavro/session/store.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "numbered_session.hpp"
#include "sqlite.hpp"

namespace kavro::session {
namespace {

using std::chrono::nanoseconds;

UtcTime at(std::int64_t ns) { return UtcTime(nanoseconds(ns)); }
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

// Every column of every message row and of the session rows, in stored order: what a reader
// of the file (any release) sees.
std::vector<std::string> dump_rows(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path.native(), std::chrono::milliseconds(2000));
  EXPECT_TRUE(db.has_value());
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT id || '|' || ifnull(title, 'NULL') || '|' || cwd || '|' || created_at || '|' || "
        "updated_at FROM sessions ORDER BY id",
        "SELECT session_id || '|' || id || '|' || role || '|' || content || '|' || "
        "ifnull(tool_calls, 'NULL') || '|' || ifnull(tool_call_id, 'NULL') || '|' || created_at "
        "FROM messages ORDER BY rowid"}) {
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    while (stmt) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(stmt->text(0).value_or("?"));
    }
  }
  return out;
}

std::vector<std::string> message_rowids(const std::filesystem::path& path, const std::string& id) {
  auto db = sqlite::Database::open(path.native(), std::chrono::milliseconds(2000));
  auto stmt =
      db->prepare("SELECT id || '@' || rowid FROM messages WHERE session_id = ?1 ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, id).has_value());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->text(0).value_or("?"));
  }
  return out;
}

// Holds a read transaction whose snapshot includes a frame of the write-ahead log, so no
// checkpoint can restart or remove the log while it lives: the log only grows, by exactly the
// pages that other connections commit.
class PinnedLog {
 public:
  explicit PinnedLog(const std::filesystem::path& path)
      : wal_(path.native() + "-wal"),
        db_(sqlite::Database::open(path.native(), std::chrono::milliseconds(2000)).value()) {
    EXPECT_TRUE(db_.exec("PRAGMA user_version = 7").has_value());  // a frame in the log
    EXPECT_TRUE(db_.exec("BEGIN; SELECT count(*) FROM sessions").has_value());
    EXPECT_GT(size(), 0u);
  }
  std::uintmax_t size() const { return std::filesystem::file_size(wal_); }

 private:
  std::filesystem::path wal_;
  sqlite::Database db_;
};

void run_sql(const std::filesystem::path& path, const char* sql) {
  auto db = sqlite::Database::open(path.native(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(db.has_value());
  auto done = db->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text;
}

Message message(std::string id, Role role, std::string text, std::int64_t offset) {
  return Message{std::move(id), role,         {std::move(text)},
                 std::nullopt,  std::nullopt, at(kT0 + offset)};
}

Session conversation(std::string id, std::size_t n) {
  Session s;
  s.id = std::move(id);
  s.cwd = "/w";
  s.created_at = at(kT0);
  s.updated_at = at(kT0);
  for (std::size_t i = 0; i < n; ++i) {
    s.messages.push_back(message(s.id + "-m" + std::to_string(i),
                                 i % 2 ? Role::kAssistant : Role::kUser,
                                 "text " + std::to_string(i), static_cast<std::int64_t>(i)));
  }
  return s;
}

class StoreAppendTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    path_ = root() / "sessions.db";
    auto s = SessionStore::open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  void expect_stored(const SessionStore& store, const Session& s) {
    auto loaded = store.load(s.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, s);
  }

  std::filesystem::path path_;
  std::shared_ptr<SessionStore> store_;
};

TEST_F(StoreAppendTest, AnAppendWritesOnlyTheNewRow) {
  Session s = conversation("s", 4);
  ASSERT_TRUE(store_->save(s).has_value());
  auto before = message_rowids(path_, "s");
  s.push_message(Role::kUser, "one more");
  ASSERT_TRUE(store_->save(s).has_value());
  auto after = message_rowids(path_, "s");
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
      << "earlier rows were rewritten";
  expect_stored(*store_, s);
}

// Every kind of change between two saves, each starting from a saved session: afterwards the
// file holds exactly what is in memory.
TEST_F(StoreAppendTest, AfterAnyChangeTheStoredSessionEqualsTheOneInMemory) {
  const std::vector<std::pair<std::string, std::function<void(Session&)>>> cases = {
      {"nothing", [](Session&) {}},
      {"append several",
       [](Session& s) {
         s.push_assistant("a", std::vector<ToolCallRecord>{{"c", "read", "{}"}});
         s.push_message(Role::kTool, "r", std::nullopt, "c");
       }},
      {"replace the newest",
       [](Session& s) {
         s.messages.pop_back();
         s.push_assistant("instead");
       }},
      {"drop the newest", [](Session& s) { s.messages.pop_back(); }},
      {"edit an early text in place", [](Session& s) { s.messages[1].content.text = "edited"; }},
      {"edit an early time in place", [](Session& s) { s.messages[0].created_at = at(1); }},
      {"give an early message tool calls",
       [](Session& s) { s.messages[2].tool_calls = std::vector<ToolCallRecord>{}; }},
      {"clear", [](Session& s) { s.clear(); }},
      {"clear and start again",
       [](Session& s) {
         s.clear();
         s.push_message(Role::kUser, "fresh");
       }},
      {"keep the last two", [](Session& s) { s.keep_last(2); }},
      {"compact", [](Session& s) { s.compact_with_summary(2, "summary"); }},
      {"title and cwd",
       [](Session& s) {
         s.title = "t";
         s.cwd = "/elsewhere";
         s.push_message(Role::kUser, "x");
       }},
  };
  for (const bool loaded : {false, true}) {
    for (const auto& [name, change] : cases) {
      SCOPED_TRACE(loaded ? name + ", after a load" : name);
      Session s = conversation((loaded ? "l-" : "s-") + name, 6);
      if (loaded) {  // saved by an earlier run, loaded by this one
        {
          auto earlier = SessionStore::open(path_);
          ASSERT_TRUE(earlier.has_value());
          ASSERT_TRUE((*earlier)->save(s).has_value());
        }
        auto read = store_->load(s.id);
        ASSERT_TRUE(read.has_value()) << read.error().message();
        s = std::move(*read);
      } else {
        ASSERT_TRUE(store_->save(s).has_value());
        ASSERT_TRUE(store_->save(s).has_value());  // a second save knows the stored rows
      }
      change(s);
      ASSERT_TRUE(store_->save(s).has_value());
      expect_stored(*store_, s);
      // And a fresh connection sees the same.
      auto other = SessionStore::open(path_);
      ASSERT_TRUE(other.has_value());
      expect_stored(**other, s);
    }
  }
}

// A resumed session: the first save after a load, by load or by latest, appends like any
// later one.
TEST_F(StoreAppendTest, TheFirstSaveAfterALoadAppends) {
  for (const bool by_latest : {false, true}) {
    SCOPED_TRACE(by_latest ? "latest" : "load");
    const std::string id = by_latest ? "newest" : "by-id";
    const auto path = root() / (id + ".db");
    {
      auto earlier = SessionStore::open(path);
      ASSERT_TRUE(earlier.has_value());
      ASSERT_TRUE((*earlier)->save(conversation(id, 5)).has_value());
      // Rows after the session's own, so rewritten rows would get new rowids.
      Session older = conversation("older", 1);
      older.updated_at = at(1);
      ASSERT_TRUE((*earlier)->save(older).has_value());
    }
    auto store = SessionStore::open(path);
    ASSERT_TRUE(store.has_value());
    auto read = by_latest ? (*store)->latest().value() : (*store)->load(id).value();
    ASSERT_TRUE(read.has_value());
    Session s = *read;
    const auto before = message_rowids(path, id);
    s.push_message(Role::kUser, "next prompt");
    ASSERT_TRUE((*store)->save(s).has_value());
    const auto after = message_rowids(path, id);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
        << "earlier rows were rewritten";
    expect_stored(**store, s);
  }
}

// What one turn (a save after the prompt, one after the answer) writes to the log of a resumed
// session must not grow with the messages already stored.
TEST_F(StoreAppendTest, ATurnOnAResumedSessionWritesTheSameAtAnyLength) {
  std::vector<std::uintmax_t> bytes;
  for (const std::size_t n : {10, 1000, 5000}) {
    SCOPED_TRACE(n);
    const auto path = root() / ("resumed-" + std::to_string(n) + ".db");
    {
      auto earlier = SessionStore::open(path);
      ASSERT_TRUE(earlier.has_value());
      ASSERT_TRUE((*earlier)->save(fixture::numbered_session("s", n, 200)).has_value());
    }
    const PinnedLog log(path);
    auto store = SessionStore::open(path);
    ASSERT_TRUE(store.has_value());
    auto latest = (*store)->latest();
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    Session s = **latest;
    const auto before = log.size();
    s.push_message(Role::kUser, "next prompt");
    ASSERT_TRUE((*store)->save(s).has_value());
    s.push_assistant("the answer");
    ASSERT_TRUE((*store)->save(s).has_value());
    bytes.push_back(log.size() - before);
    expect_stored(**store, s);
  }
  EXPECT_LE(*std::max_element(bytes.begin(), bytes.end()),
            2 * *std::min_element(bytes.begin(), bytes.end()))
      << "bytes per turn at 10, 1000, 5000 messages: " << testing::PrintToString(bytes);
}

// Whatever another connection did to the session between this store's load and its save, and
// after a failed save, the save leaves exactly the session in memory (the last save wins).
TEST_F(StoreAppendTest, ChangesBehindALoadAreSavedOver) {
  const std::vector<std::pair<std::string, std::function<void(SessionStore&, const Session&)>>>
      cases = {
          {"appended to by another run",
           [](SessionStore& other, const Session& s) {
             Session more = s;
             more.push_message(Role::kUser, "from elsewhere");
             ASSERT_TRUE(other.save(more).has_value());
           }},
          {"edited in place by another run",
           [](SessionStore& other, const Session& s) {
             Session edited = s;
             edited.messages[1].content.text = "edited elsewhere";
             ASSERT_TRUE(other.save(edited).has_value());
           }},
          {"deleted by another run",
           [](SessionStore& other, const Session& s) {
             ASSERT_TRUE(other.delete_session(s.id).has_value());
           }},
          {"a row changed by another program",
           [this](SessionStore&, const Session& s) {
             run_sql(path_,
                     ("UPDATE messages SET content = 'x' WHERE id = '" + s.messages[2].id + "'")
                         .c_str());
           }},
          {"a row removed by another program",
           [this](SessionStore&, const Session& s) {
             run_sql(path_, ("DELETE FROM messages WHERE id = '" + s.messages[3].id + "'").c_str());
           }},
          {"a failed save of this store",
           [this](SessionStore&, const Session& s) {
             Session clash = s;
             clash.messages[0].content.text = "never stored";
             clash.push_message(Role::kUser, "x");
             clash.messages.back().id = "taken";  // ids are unique over the file
             ASSERT_FALSE(store_->save(clash).has_value());
           }},
      };
  auto other = SessionStore::open(path_);
  ASSERT_TRUE(other.has_value());
  Session taken = conversation("holder", 1);
  taken.messages[0].id = "taken";
  ASSERT_TRUE((*other)->save(taken).has_value());
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE((*other)->save(conversation(name, 6)).has_value());
    auto read = store_->load(name);
    ASSERT_TRUE(read.has_value());
    Session s = *read;
    change(**other, s);
    s.push_message(Role::kUser, "this run's prompt");
    ASSERT_TRUE(store_->save(s).has_value());
    expect_stored(*store_, s);
    expect_stored(**other, s);
  }
}

// Rows another program wrote in a form a save would not write load as they always did; the
// first save after such a load rewrites them, so the file ends up as one whole save leaves it.
TEST_F(StoreAppendTest, RowsInAnotherFormAreRewrittenByTheFirstSaveAfterALoad) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"role capitalised", "UPDATE messages SET role = 'User' WHERE id = 's-m0'"},
      {"time with another offset",
       "UPDATE messages SET created_at = '2023-11-15T00:13:20+01:00' WHERE id = 's-m1'"},
      {"time that is not one", "UPDATE messages SET created_at = 'yesterday' WHERE id = 's-m1'"},
      {"tool calls as arrays",
       R"(UPDATE messages SET tool_calls = '[["c","read","{}"]]' WHERE id = 's-m1')"},
      {"tool calls with blanks",
       R"(UPDATE messages SET tool_calls = '[{"id": "c", "name": "read", "arguments": "{}"}]' )"
       "WHERE id = 's-m1'"},
      {"text that is not UTF-8",
       "UPDATE messages SET content = CAST(X'6869FF' AS TEXT) WHERE id = 's-m2'"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    const auto path = root() / (name + ".db");
    {
      auto earlier = SessionStore::open(path);
      ASSERT_TRUE(earlier.has_value());
      ASSERT_TRUE((*earlier)->save(conversation("s", 4)).has_value());
    }
    run_sql(path, sql.c_str());
    auto store = SessionStore::open(path);
    ASSERT_TRUE(store.has_value());
    auto read = (*store)->load("s");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    Session s = *read;
    s.push_message(Role::kUser, "next prompt");
    ASSERT_TRUE((*store)->save(s).has_value());
    expect_stored(**store, s);
    const auto whole = root() / (name + "-whole.db");
    {
      auto fresh = SessionStore::open(whole);
      ASSERT_TRUE(fresh.has_value());
      ASSERT_TRUE((*fresh)->save(s).has_value());
    }
    EXPECT_EQ(dump_rows(path), dump_rows(whole));
  }
}

// What this store wrote last is no longer in the file: another connection changed it, a
// save failed, or a different session was saved in between.
TEST_F(StoreAppendTest, ChangesBehindTheStoresBackAreRepaired) {
  Session s = conversation("s", 4);
  ASSERT_TRUE(store_->save(s).has_value());

  auto other = SessionStore::open(path_);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->delete_session("s").has_value());
  s.push_message(Role::kUser, "after the delete");
  ASSERT_TRUE(store_->save(s).has_value());
  expect_stored(*store_, s);

  Session changed = s;
  changed.messages[0].content.text = "changed elsewhere";
  ASSERT_TRUE((*other)->save(changed).has_value());
  s.push_message(Role::kUser, "next");
  ASSERT_TRUE(store_->save(s).has_value());
  expect_stored(*store_, s);

  // A save that fails leaves the file at the previous save; the next one still fits it.
  Session clash = s;
  clash.push_message(Role::kUser, "x");
  clash.messages.back().id = s.messages[0].id;  // ids are unique over the file
  ASSERT_FALSE(store_->save(clash).has_value());
  s.push_message(Role::kUser, "after the failure");
  ASSERT_TRUE(store_->save(s).has_value());
  expect_stored(*store_, s);

  // Alternating sessions through one store.
  Session t = conversation("t", 3);
  ASSERT_TRUE(store_->save(t).has_value());
  s.push_message(Role::kUser, "back to s");
  ASSERT_TRUE(store_->save(s).has_value());
  t.push_message(Role::kUser, "back to t");
  ASSERT_TRUE(store_->save(t).has_value());
  expect_stored(*store_, s);
  expect_stored(*store_, t);

  // Deleted through this store, then saved again.
  ASSERT_TRUE(store_->delete_session("t").has_value());
  t.push_message(Role::kUser, "revived");
  ASSERT_TRUE(store_->save(t).has_value());
  expect_stored(*store_, t);
}

// The fixture was written by the previous release's store: one session of every message shape.
TEST_F(StoreAppendTest, FilesOfThePreviousReleaseLoadAndTakeAppends) {
  const auto fixture =
      std::filesystem::path(__FILE__).parent_path() / "fixtures" / "sessions-previous.db";
  const auto copy = root() / "old.db";
  std::filesystem::copy_file(fixture, copy);
  const std::vector<std::string> old_rows = dump_rows(copy);
  ASSERT_EQ(old_rows.size(), 8u);

  auto store = SessionStore::open(copy);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto loaded = (*store)->latest();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  Session s = **loaded;
  ASSERT_EQ(s.messages.size(), 7u);
  EXPECT_EQ(s.messages[1].tool_calls->size(), 2u);
  EXPECT_EQ(s.messages[3].tool_call_id, "call_2");
  EXPECT_EQ(s.messages[4].tool_calls, std::vector<ToolCallRecord>{});
  EXPECT_FALSE(s.messages[0].tool_calls.has_value());

  // Saved back unchanged, the file holds the very rows it held.
  ASSERT_TRUE((*store)->save(s).has_value());
  EXPECT_EQ(dump_rows(copy), old_rows);

  // Appends and a rewrite leave rows of the same form as one whole save writes (which is
  // how the previous release wrote every save), so either release reads the other's file.
  s.push_message(Role::kUser, "new prompt");
  ASSERT_TRUE((*store)->save(s).has_value());
  s.push_assistant("new answer", std::vector<ToolCallRecord>{{"c9", "glob", "{}"}});
  ASSERT_TRUE((*store)->save(s).has_value());
  expect_stored(**store, s);
  const auto whole = root() / "whole.db";
  {
    auto fresh = SessionStore::open(whole);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE((*fresh)->save(s).has_value());
  }
  EXPECT_EQ(dump_rows(copy), dump_rows(whole));
  EXPECT_TRUE(std::equal(old_rows.begin() + 1, old_rows.end(), dump_rows(copy).begin() + 1));
}

}  // namespace
}  // namespace kavro::session
