/*
 * Tests SessionStore against a real SQLite file in a temporary folder. SetUp opens a store at
 * path_, and each test saves sessions built by sample(), then checks what loads back, the raw
 * stored rows, and the kind and text of errors. Raw opens a second connection to the same file.
 * Through it the tests read columns, plant rows the store would not write, and hold locks, so they
 * can check both the on-disk format and how the store copes with broken data and contention. All
 * times are kT0 plus nanosecond offsets, so the stored time texts can be predicted exactly.
 */
#include "kavro/session/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kavro/testsupport/temp_env.hpp"
#include "sqlite.hpp"

namespace kavro::session {
namespace {

using std::chrono::nanoseconds;
using testing::HasSubstr;
using testing::StartsWith;

// Counts nanoseconds since the epoch, so an offset of 1'000'000 is one millisecond.
UtcTime at(std::int64_t ns) { return UtcTime(nanoseconds(ns)); }
// A whole second: the expected created_at texts carry no fraction for it, and each offset in
// sample() adds a known number of fraction digits.
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

// A second, raw connection to the same file: to look at rows, write bad ones and hold locks.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) {
    // The 2000 ms busy timeout lets this connection wait out the store's own short writes instead
    // of failing at once.
    auto db = sqlite::Database::open(path.native(), std::chrono::milliseconds(2000));
    EXPECT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  void exec(const std::string& sql) {
    auto r = db_.exec(sql.c_str());
    // A failing ASSERT here returns from exec only, but the failure is still recorded against the
    // running test, with the SQL and SQLite's error text.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text;
  }
  // Column `index` (the first by default) of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    // A statement that does not prepare gives an empty result after the failure is reported.
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value());
      // Ends on a step error, already recorded above, or when step reports no further row.
      if (!row || !*row) break;
      auto v = stmt->optional_text(index);
      // The outer optional fails on a read error and the inner one is empty for SQL NULL; both
      // become the text "NULL".
      out.push_back(v && *v ? **v : "NULL");
    }
    return out;
  }

 private:
  sqlite::Database db_;
};

class StoreTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Open has to create missing parent folders, as OpenFailures relies on, so the db subfolder
    // need not exist beforehand.
    path_ = root() / "db" / "sessions.db";
    auto s = SessionStore::open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }

  // A session with fixed ids and times and every shape a message can take.
  static Session sample(std::string id, std::int64_t base = kT0) {
    Session s;
    s.id = std::move(id);
    // The non-ASCII cwd checks that text columns keep UTF-8 bytes unchanged.
    s.cwd = "/home/user/project \u00e9";
    s.title = "a title";
    s.created_at = at(base);
    s.updated_at = at(base + 123'456'789);
    auto msg = [&](std::string mid, Role role, std::string text,
                   std::optional<std::vector<ToolCallRecord>> calls,
                   std::optional<std::string> call_id, std::int64_t offset) {
      s.messages.push_back(Message{s.id + "-" + mid,
                                   role,
                                   {std::move(text)},
                                   std::move(calls),
                                   std::move(call_id),
                                   at(base + offset)});
    };
    msg("m1", Role::kSystem, "be brief", std::nullopt, std::nullopt, 0);
    // Quote, backslash, control characters and a CJK character exercise escaping in the stored
    // rows and in the JSON export.
    msg("m2", Role::kUser, "quote \" backslash \\ newline \n tab \t \u4e2d", std::nullopt,
        std::nullopt, 1'000'000);
    // Two calls: one with quoted, escaped JSON arguments and one with empty arguments. Only c1
    // gets a tool result below, so c2 stands for an interrupted call.
    msg("m3", Role::kAssistant, "",
        std::vector<ToolCallRecord>{{"c1", "read", R"({"path":"a \"b\""})"}, {"c2", "shell", ""}},
        std::nullopt, 1'001'000);
    msg("m4", Role::kTool, "", std::nullopt, "c1", 1'001'001);
    // An empty vector rather than nullopt, which the store keeps apart from an absent list ("[]"
    // against NULL).
    msg("m5", Role::kAssistant, "done", std::vector<ToolCallRecord>{}, std::nullopt, 2'000'000'000);
    return s;
  }

  std::filesystem::path path_;
  std::shared_ptr<SessionStore> store_;
};

TEST_F(StoreTest, SaveLoadRoundTripIsExact) {
  Session s = sample("s1");
  Session untitled = sample("s2", kT0 - 1);  // before the epoch second: nine fraction digits
  untitled.title.reset();
  for (const Session& original : {s, untitled}) {
    ASSERT_TRUE(store_->save(original).has_value());
    const auto loaded = store_->load(original.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Equality covers the reset title and the full nanosecond times, so nothing may be rounded or
    // defaulted on the way through.
    EXPECT_EQ(*loaded, original);
  }
  // Present-but-empty and absent lists are stored differently.
  Raw raw(path_);
  // Absent lists are NULL, empty ones "[]", and a filled list is a JSON array whose keys come in
  // the order id, name, arguments.
  EXPECT_THAT(
      raw.column("SELECT tool_calls FROM messages WHERE session_id = 's1' ORDER BY rowid"),
      testing::ElementsAre(
          "NULL", "NULL",
          R"([{"id":"c1","name":"read","arguments":"{\"path\":\"a \\\"b\\\"\"}"},{"id":"c2","name":"shell","arguments":""}])",
          "NULL", "[]"));
  // Stored times use a +00:00 offset and drop trailing zero groups: 1'001'000 ns becomes .001001,
  // not .001001000.
  EXPECT_THAT(
      raw.column("SELECT created_at FROM messages WHERE session_id = 's1' ORDER BY rowid"),
      testing::ElementsAre("2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20.001+00:00",
                           "2023-11-14T22:13:20.001001+00:00",
                           "2023-11-14T22:13:20.001001001+00:00", "2023-11-14T22:13:22+00:00"));
}

TEST_F(StoreTest, MessagesComeBackInTimeOrderEqualTimesInSavedOrder) {
  Session s = sample("s1");
  // Rows another writer left: one dated before its predecessor, and two equal times.
  s.messages[1].created_at = at(kT0 - 5'000'000'000);
  // m3 and m4 share a time, so only the saved order (rowid) keeps m3, the call, before m4, its
  // result.
  s.messages[3].created_at = s.messages[2].created_at;
  ASSERT_TRUE(store_->save(s).has_value());
  const auto loaded = store_->load("s1");
  ASSERT_TRUE(loaded.has_value());
  std::vector<Message> expected = s.messages;
  // Only the first two swap; m3 stays before m4 through the rowid tie-break.
  std::swap(expected[0], expected[1]);
  EXPECT_EQ(loaded->messages, expected);
}

// Once a row sits at the largest rowid, SQLite hands out random rowids. Turns appended to a
// resumed session must still load in the order they happened, each tool result after its call.
TEST_F(StoreTest, TurnsAppendedAfterARowAtTheLargestRowidLoadInTimeOrder) {
  {
    Raw raw(path_);
    // A sessions row goes in first so the planted message has a session to belong to.
    raw.exec(
        "INSERT INTO sessions (id, cwd, created_at, updated_at) VALUES ('other', '/o', "
        "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
    raw.exec(
        "INSERT INTO messages (rowid, id, session_id, role, content, created_at) VALUES "
        "(9223372036854775807, 'far', 'other', 'user', 'x', '2020-01-01T00:00:00+00:00')");
  }
  Session s = Session::create("/w");
  s.push_message(Role::kUser, "start");
  ASSERT_TRUE(store_->save(s).has_value());
  std::vector<std::string> expected = {"user start"};
  // Each turn opens a fresh store and loads the session, as a new run would. Every save rewrites
  // the session's rows, so new rowids are drawn again each time.
  for (int turn = 0; turn < 3; ++turn) {
    // A new run resumes the session: its own connection, the session as loaded.
    auto store = SessionStore::open(path_);
    ASSERT_TRUE(store.has_value());
    auto resumed = (*store)->load(s.id);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    const std::string n = std::to_string(turn);
    // Saved after every message, as a turn does.
    const auto save = [&] { ASSERT_TRUE((*store)->save(*resumed).has_value()); };
    resumed->push_message(Role::kUser, "ask " + n);
    save();
    resumed->push_assistant("", std::vector<ToolCallRecord>{{"c" + n, "read", "{}"}});
    save();
    resumed->push_message(Role::kTool, "result " + n, std::nullopt, "c" + n);
    save();
    resumed->push_assistant("answer " + n);
    save();
    // Labels match the ones built from the loaded messages below: the role name, then the first
    // tool call id, or the text when there are no calls.
    expected.insert(expected.end(), {"user ask " + n, "assistant c" + n, "tool result " + n,
                                     "assistant answer " + n});
  }

  auto loaded = store_->load(s.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  std::vector<std::string> got;
  for (const Message& m : loaded->messages) {
    got.push_back(
        std::string(llm::role_name(m.role)) + " " +
        (m.tool_calls && !m.tool_calls->empty() ? m.tool_calls->front().id : m.content.text));
  }
  EXPECT_EQ(got, expected);
  // The request made from it: every tool result right after the call it answers, and none
  // made up for an interrupted call.
  const auto chat = loaded->to_chat_messages("sys");
  // to_chat_messages adds one leading message for the "sys" prompt, which is why the loop starts
  // at index 1.
  ASSERT_EQ(chat.size(), expected.size() + 1);
  for (std::size_t i = 1; i < chat.size(); ++i) {
    if (chat[i].role != llm::ChatRole::kTool) continue;
    ASSERT_TRUE(chat[i - 1].tool_calls.has_value()) << i;
    // Each tool message must directly follow the message whose first call it answers.
    EXPECT_EQ(chat[i - 1].tool_calls->front().id, chat[i].tool_call_id);
  }
  // SQLite did pick rowids out of order, or this test shows nothing.
  Raw raw(path_);
  const auto by_rowid =
      raw.column("SELECT content FROM messages WHERE session_id = '" + s.id + "' ORDER BY rowid");
  std::vector<std::string> contents;
  for (const Message& m : loaded->messages) contents.push_back(m.content.text);
  // If rowid order matched load order, the time ordering would go untested.
  EXPECT_NE(by_rowid, contents);
  // The index gives the rows in that order: a long session loads without a sort.
  const auto plan = raw.column(
      "EXPLAIN QUERY PLAN SELECT id, role, content, tool_calls, tool_call_id, created_at FROM "
      "messages WHERE session_id = 'x' ORDER BY created_at ASC, rowid ASC",
      3);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_THAT(plan[0], HasSubstr("idx_messages_session_time"));
}

TEST_F(StoreTest, SavingAgainReplacesRowsAndKeepsCreatedAt) {
  Session s = sample("s1");
  ASSERT_TRUE(store_->save(s).has_value());
  // Changing created_at in memory must not reach the stored row; the resave keeps the first stored
  // value.
  s.created_at = at(kT0 + 999);  // the stored creation time wins
  s.keep_last(2);  // moves back to the assistant message that owns the kept tool result
  s.updated_at = at(kT0 + 10'000'000'000);
  ASSERT_TRUE(store_->save(s).has_value());

  Raw raw(path_);
  // created_at is still kT0 while updated_at shows the new value, 10 s later.
  EXPECT_THAT(raw.column("SELECT created_at || ' ' || updated_at FROM sessions"),
              testing::ElementsAre("2023-11-14T22:13:20+00:00 2023-11-14T22:13:30+00:00"));
  // m1 and m2 are gone from the table, so a save deletes rows the session no longer holds rather
  // than only adding rows.
  EXPECT_THAT(raw.column("SELECT id FROM messages ORDER BY rowid"),
              testing::ElementsAre("s1-m3", "s1-m4", "s1-m5"));
}

TEST_F(StoreTest, FailedSaveKeepsThePreviousState) {
  const Session other = sample("other");
  ASSERT_TRUE(store_->save(other).has_value());
  const Session before = sample("s1");
  ASSERT_TRUE(store_->save(before).has_value());

  // Message ids are unique over the whole database: the last insert fails mid-transaction.
  Session after = before;
  after.title = "changed";
  after.messages.erase(after.messages.begin());
  // "other-m1" already belongs to the session saved first, so this insert breaks the database-wide
  // unique message id.
  after.messages.push_back(other.messages[0]);
  const auto r = store_->save(after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SessionError::Kind::kDatabase);
  EXPECT_THAT(r.error().message(), StartsWith("database error: "));
  EXPECT_THAT(r.error().message(), HasSubstr("UNIQUE"));

  // Both sessions equal their earlier state: the title change and the deletion of m1 were rolled
  // back together with the failed insert.
  EXPECT_EQ(store_->load("s1"), before);
  EXPECT_EQ(store_->load("other"), other);
}

TEST_F(StoreTest, DeleteCascadesToMessages) {
  ASSERT_TRUE(store_->save(sample("s1")).has_value());
  ASSERT_TRUE(store_->save(sample("s2", kT0 + 1)).has_value());
  ASSERT_TRUE(store_->delete_session("s1").has_value());

  Raw raw(path_);
  // Concatenating with '' turns the count into text for column(); the five rows of s2 must survive
  // the delete of s1.
  EXPECT_THAT(raw.column("SELECT COUNT(*) || '' FROM messages WHERE session_id = 's1'"),
              testing::ElementsAre("0"));
  EXPECT_THAT(raw.column("SELECT COUNT(*) || '' FROM messages WHERE session_id = 's2'"),
              testing::ElementsAre("5"));

  // Deleting a missing session is an error of its own, not a silent success, and it carries no
  // causes.
  const auto again = store_->delete_session("s1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "session not found: s1");
  EXPECT_TRUE(again.error().causes().empty());
  // Loading a deleted session gives an error that compares equal to a freshly built not_found.
  EXPECT_EQ(store_->load("s1").error(), SessionError::not_found("s1"));
}

TEST_F(StoreTest, LatestAndListRecent) {
  // latest() separates failure (no value) from an empty store (a value holding no session).
  auto none = store_->latest();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store_->list_recent(20)->empty());

  Session a = sample("a", kT0);
  // Sessions are ranked by updated_at, newest first: b at +3 s, then c at +1 s, then a. b's other
  // cwd shows the ranking ignores the working directory.
  Session b = sample("b", kT0 + 3'000'000'000);
  Session c = sample("c", kT0 + 1'000'000'000);
  b.cwd = "/elsewhere";
  for (const auto* s : {&a, &b, &c}) ASSERT_TRUE(store_->save(*s).has_value());

  const auto latest = store_->latest();
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ(**latest, b);

  auto ids = [](const std::vector<Session>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  EXPECT_THAT(ids(*store_->list_recent(20)), testing::ElementsAre("b", "c", "a"));
  EXPECT_THAT(ids(*store_->list_recent(2)), testing::ElementsAre("b", "c"));
  EXPECT_TRUE(store_->list_recent(0)->empty());
  // SIZE_MAX must not overflow the row limit handed to SQLite; it returns all three.
  EXPECT_EQ(store_->list_recent(SIZE_MAX)->size(), 3u);
  // list_recent returns whole sessions with their messages, compared against the saved b.
  EXPECT_EQ(store_->list_recent(1)->front(), b);  // fully loaded

  // The listing's own query: the same sessions in the same order, rows only.
  const auto summaries = store_->list_recent_summaries(20);
  ASSERT_TRUE(summaries.has_value()) << summaries.error().message();
  std::vector<SessionSummary> expected;
  // Summaries carry only id, title, cwd and updated_at, in the same order as list_recent.
  for (const auto* s : {&b, &c, &a}) expected.push_back({s->id, s->title, s->cwd, s->updated_at});
  EXPECT_EQ(*summaries, expected);
  EXPECT_EQ(store_->list_recent_summaries(2)->size(), 2u);
  EXPECT_TRUE(store_->list_recent_summaries(0)->empty());
  EXPECT_EQ(store_->list_recent_summaries(SIZE_MAX)->size(), 3u);
}

TEST_F(StoreTest, ExportLinesAreExact) {
  Session s;
  s.id = "s1";
  s.cwd = "/w";
  s.created_at = s.updated_at = at(kT0);
  // 120'000'000 ns gives the three-digit fraction .120.
  s.messages.push_back(
      Message{"m1", Role::kUser, {"hi"}, std::nullopt, std::nullopt, at(kT0 + 120'000'000)});
  ASSERT_TRUE(store_->save(s).has_value());
  // Export writes UTC as Z rather than +00:00, sorts keys, wraps content in a "Text" object,
  // writes absent fields as null, and ends one message without a newline.
  EXPECT_EQ(
      store_->export_jsonl("s1"),
      R"({"content":{"Text":"hi"},"created_at":"2023-11-14T22:13:20.120Z","id":"m1","role":"user","tool_call_id":null,"tool_calls":null})");

  // Lines are joined by "\n" with none after the last. Keys inside each tool call are sorted too
  // (arguments, id, name), unlike the column's id, name, arguments.
  const std::string expected =
      R"({"content":{"Text":"be brief"},"created_at":"2023-11-14T22:13:20Z","id":"s2-m1","role":"system","tool_call_id":null,"tool_calls":null})"
      "\n"
      R"({"content":{"Text":"quote \" backslash \\ newline \n tab \t 中"},"created_at":"2023-11-14T22:13:20.001Z","id":"s2-m2","role":"user","tool_call_id":null,"tool_calls":null})"
      "\n"
      R"({"content":{"Text":""},"created_at":"2023-11-14T22:13:20.001001Z","id":"s2-m3","role":"assistant","tool_call_id":null,"tool_calls":[{"arguments":"{\"path\":\"a \\\"b\\\"\"}","id":"c1","name":"read"},{"arguments":"","id":"c2","name":"shell"}]})"
      "\n"
      R"({"content":{"Text":""},"created_at":"2023-11-14T22:13:20.001001001Z","id":"s2-m4","role":"tool","tool_call_id":"c1","tool_calls":null})"
      "\n"
      R"({"content":{"Text":"done"},"created_at":"2023-11-14T22:13:22Z","id":"s2-m5","role":"assistant","tool_call_id":null,"tool_calls":[]})";
  ASSERT_TRUE(store_->save(sample("s2")).has_value());
  EXPECT_EQ(store_->export_jsonl("s2"), expected);

  s.messages.clear();
  ASSERT_TRUE(store_->save(s).has_value());
  // A session without messages exports as an empty string, not as an error.
  EXPECT_EQ(store_->export_jsonl("s1"), "");
  EXPECT_EQ(store_->export_jsonl("nope").error(), SessionError::not_found("nope"));
}

TEST_F(StoreTest, BadStoredRows) {
  ASSERT_TRUE(store_->save(sample("s1")).has_value());
  Raw raw(path_);
  // Unknown role texts load as user: 'Tool' on m4 comes back as kUser at index 2, as 'User' on m1
  // does at index 0.
  raw.exec("UPDATE messages SET role = 'User' WHERE id = 's1-m1'");
  raw.exec("UPDATE messages SET role = 'Tool' WHERE id = 's1-m4'");
  // An unreadable message time loads as the current time, checked between before and after, while
  // the stored text stays as it was.
  raw.exec("UPDATE messages SET created_at = 'yesterday' WHERE id = 's1-m2'");
  // The stored list mixes a three-element array and an object with an unknown key; both read as
  // records.
  raw.exec(
      R"(UPDATE messages SET tool_calls = '[["i","n","{}"],{"x":1,"id":"j","name":"m","arguments":""}]' WHERE id = 's1-m5')");

  const UtcTime before = support::utc_now();
  const auto loaded = store_->load("s1");
  const UtcTime after = support::utc_now();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Rows load in the order of their time texts: "yesterday" sorts after every real time.
  ASSERT_EQ(loaded->messages.size(), 5u);
  EXPECT_EQ(loaded->messages[4].id, "s1-m2");
  EXPECT_EQ(loaded->messages[0].role, Role::kUser);
  EXPECT_EQ(loaded->messages[2].role, Role::kUser);
  EXPECT_GE(loaded->messages[4].created_at, before);
  EXPECT_LE(loaded->messages[4].created_at, after);
  EXPECT_EQ(loaded->messages[3].tool_calls,
            (std::vector<ToolCallRecord>{{"i", "n", "{}"}, {"j", "m", ""}}));
  EXPECT_THAT(raw.column("SELECT created_at FROM messages WHERE id = 's1-m2'"),
              testing::ElementsAre("yesterday"));

  struct Case {
    std::string sql;
    std::string message_prefix;
    // Only the broken updated_at case fails the summaries, because the other cases break columns
    // the summaries never read.
    bool listing_fails = false;  // the listing reads only what it prints
  };
  // Session times must parse and carry an offset, unlike message times; tool call lists must be
  // well-formed; content must be readable text.
  const Case failing[] = {
      {"UPDATE sessions SET updated_at = 'yesterday'",
       "database error: Invalid parameter name: ", true},
      {"UPDATE sessions SET created_at = '2023-11-14T22:13:20'",
       "database error: Invalid parameter name: "},
      {"UPDATE messages SET tool_calls = 'not json' WHERE id = 's1-m3'",
       "database error: Invalid parameter name: "},
      {R"(UPDATE messages SET tool_calls = '[{"id":"a","name":"b"}]' WHERE id = 's1-m3')",
       "database error: Invalid parameter name: missing field `arguments`"},
      {R"(UPDATE messages SET tool_calls = '[{"id":"a","id":"b","name":"c","arguments":""}]' WHERE id = 's1-m3')",
       "database error: Invalid parameter name: duplicate field `id`"},
      {R"(UPDATE messages SET tool_calls = '[{"id":1,"name":"c","arguments":""}]' WHERE id = 's1-m3')",
       "database error: Invalid parameter name: "},
      {R"(UPDATE messages SET tool_calls = '[["a","b"]]' WHERE id = 's1-m3')",
       "database error: Invalid parameter name: "},
      {R"(UPDATE messages SET tool_calls = '{}' WHERE id = 's1-m3')",
       "database error: Invalid parameter name: "},
      {"UPDATE messages SET content = x'00ff' WHERE id = 's1-m3'", "database error: "},
      {"UPDATE messages SET tool_calls = '" + std::string(100'000, '[') +
           std::string(100'000, ']') + "' WHERE id = 's1-m3'",
       "database error: Invalid parameter name: JSON nested deeper than 128 levels"},
  };
  for (const auto& c : failing) {
    const Session good = sample("s2");
    // Each case starts from a freshly saved s2, because the save replaces the rows a previous case
    // broke.
    ASSERT_TRUE(store_->save(good).has_value());
    std::string sql = c.sql;
    // Statements without a WHERE are narrowed to s2, and 's1- ids become 's2- ids so the case hits
    // s2's rows.
    sql += sql.find("WHERE") == std::string::npos ? " WHERE id = 's2'" : "";
    for (auto pos = sql.find("'s1-"); pos != std::string::npos; pos = sql.find("'s1-")) {
      sql.replace(pos, 4, "'s2-");
    }
    raw.exec(sql);
    const auto r = store_->load("s2");
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().kind(), SessionError::Kind::kDatabase) << sql;
    EXPECT_THAT(r.error().message(), StartsWith(c.message_prefix)) << sql;
    // list_recent loads every session, so one broken session fails the whole list.
    EXPECT_FALSE(store_->list_recent(20).has_value()) << sql;  // one bad session fails the list
    EXPECT_EQ(store_->list_recent_summaries(20).has_value(), !c.listing_fails) << sql;
    // Export reads the same rows and must fail with an identical error.
    EXPECT_EQ(store_->export_jsonl("s2").error(), r.error()) << sql;
    // Delete must still work on a session whose rows no longer load.
    ASSERT_TRUE(store_->delete_session("s2").has_value());
  }
}

TEST_F(StoreTest, DeeplyNestedArgumentsTextLoadsUnchanged) {
  // Arguments are stored as text, so even arguments no JSON reader should build a value from
  // come back byte for byte.
  ASSERT_TRUE(store_->save(sample("s1")).has_value());
  // 100'000 levels of nesting, far past the 128-level limit that makes a deeply nested tool_calls
  // column fail in BadStoredRows.
  const std::string arguments =
      "{\"path\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  std::string escaped;
  // Only quotes need escaping for the JSON string, since the text holds no backslashes, and it
  // holds no single quotes that would end the SQL literal.
  for (const char c : arguments) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  Raw(path_).exec(R"(UPDATE messages SET tool_calls = '[{"id":"c1","name":"read","arguments":")" +
                  escaped + R"("}]' WHERE id = 's1-m3')");
  const auto loaded = store_->load("s1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->messages[2].tool_calls,
            (std::vector<ToolCallRecord>{{"c1", "read", arguments}}));
}

TEST_F(StoreTest, BusyDatabaseFailsTheSaveAndKeepsThePreviousState) {
  // A 20 ms busy timeout makes the save give up quickly while Raw holds the lock.
  auto quick = SessionStore::open(path_, std::chrono::milliseconds(20));
  ASSERT_TRUE(quick.has_value());
  const Session before = sample("s1");
  ASSERT_TRUE((*quick)->save(before).has_value());

  Raw raw(path_);
  // The exclusive lock keeps the store from writing until the ROLLBACK below.
  raw.exec("BEGIN EXCLUSIVE");
  Session after = before;
  after.messages.pop_back();
  const auto r = (*quick)->save(after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SessionError::Kind::kDatabase);
  EXPECT_THAT(r.error().message(), HasSubstr("locked"));
  // The lock is released before loading, so the load sees the committed state.
  raw.exec("ROLLBACK");
  EXPECT_EQ((*quick)->load("s1"), before);
}

TEST_F(StoreTest, OpenFailures) {
  // A file that is not a database.
  testsupport::write_file(root() / "junk.db", std::string(4096, 'x'));
  const auto junk = SessionStore::open(root() / "junk.db");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), SessionError::Kind::kDatabase);
  EXPECT_THAT(junk.error().message(), StartsWith("database error: "));

  // The parent folder cannot be created because a file stands in its way.
  testsupport::write_file(root() / "file", "x");
  const auto blocked = SessionStore::open(root() / "file" / "sub" / "s.db");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), SessionError::Kind::kIo);
  EXPECT_THAT(blocked.error().message(), StartsWith("IO error: "));
  EXPECT_THAT(blocked.error().message(), HasSubstr("(os error 20)"));
  // The OS error is kept as the error's single cause.
  EXPECT_EQ(blocked.error().causes().size(), 1u);
}

TEST_F(StoreTest, ReopeningAnExistingDatabaseChangesNothing) {
  const Session s = sample("s1");
  ASSERT_TRUE(store_->save(s).has_value());
  Raw raw(path_);
  // The schema text of every table and index is captured so it can be compared after reopening.
  const auto schema = raw.column("SELECT sql FROM sqlite_master ORDER BY name");
  // Releases the fixture's store before the same file is opened again.
  store_.reset();
  auto again = SessionStore::open(path_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ((*again)->load("s1"), s);
}

TEST_F(StoreTest, OpenDefaultUsesTheFixedPathUnderHome) {
  auto store = SessionStore::open_default();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(home() / ".local/share/kavro/sessions.db"));

  // Without HOME the path stays relative to the current directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root());
  // Without HOME the leading "~" is not expanded and is taken as a folder name in the current
  // directory.
  unset_env("HOME");
  auto relative = SessionStore::open_default();
  // The old directory is restored before any ASSERT can leave the test early and keep the process
  // in root().
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(root() / "~/.local/share/kavro/sessions.db"));
}

TEST(SessionErrorText, FixedMessagesAndCauses) {
  EXPECT_EQ(SessionError::database("disk I/O error").message(), "database error: disk I/O error");
  // A database error keeps its text as the single cause as well as in the message.
  EXPECT_EQ(SessionError::database("disk I/O error").causes(),
            std::vector<std::string>{"disk I/O error"});
  EXPECT_EQ(SessionError::serialize("bad").message(), "serialization error: bad");
  // IO errors append the OS error number to the system's description.
  EXPECT_EQ(SessionError::io(std::make_error_code(std::errc::permission_denied)).message(),
            "IO error: Permission denied (os error 13)");
  EXPECT_EQ(SessionError::lock_poisoned().message(), "session store lock poisoned");
  // The poisoned-lock error has fixed text and no causes.
  EXPECT_TRUE(SessionError::lock_poisoned().causes().empty());
}

}  // namespace
}  // namespace kavro::session
