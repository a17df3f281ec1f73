/*
 * Tests Session and its context-window helpers, mostly as tables of cases. Sessions are built
 * through push_message via make_session, so ids and times are stamped as in real use. The Session
 * tests cover creation, timestamps, keep_last, compaction and conversion to chat messages. The
 * ContextWindow tests check the token estimate, the limit and trimming with exact numbers, and the
 * Transcript test checks summary_transcript. Several tests check that a cut moves back before tool
 * results so they stay with their assistant message.
 */
#include "kavro/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "clock_for_testing.hpp"
#include "kavro/config/config.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/time.hpp"

namespace kavro::session {
namespace {

using llm::ChatMessage;
using llm::ChatRole;
using llm::ToolCall;
using std::nullopt;

// Terse builders for table rows.
struct Msg {
  Role role;
  std::string text;
  // Both default to nullopt, so a row may give only a role and text.
  std::optional<std::vector<ToolCallRecord>> calls = nullopt;
  std::optional<std::string> call_id = nullopt;
};

Session make_session(const std::vector<Msg>& msgs) {
  Session s = Session::create("/work");
  for (const auto& m : msgs) s.push_message(m.role, m.text, m.calls, m.call_id);
  return s;
}

// Records differ only in id. A tool message is paired with one by carrying that id as its call id.
ToolCallRecord call(std::string id) { return {std::move(id), "read", R"({"path":"a"})"}; }

ChatMessage sys(std::string text) { return {ChatRole::kSystem, std::move(text), nullopt, nullopt}; }
ChatMessage user(std::string text) { return {ChatRole::kUser, std::move(text), nullopt, nullopt}; }
ChatMessage tool(std::string text, std::string id) {
  return {ChatRole::kTool, std::move(text), nullopt, std::move(id)};
}
ChatMessage asst(std::optional<std::string> text,
                 std::optional<std::vector<ToolCall>> calls = nullopt) {
  return {ChatRole::kAssistant, std::move(text), std::move(calls), nullopt};
}
// The ToolCall twin of call(), with the same name and arguments, so converted session records
// compare equal to it.
ToolCall chat_call(std::string id) { return {std::move(id), "read", R"({"path":"a"})"}; }

TEST(Session, NewSessionIsEmptyWithEqualTimesAndUuidId) {
  const Session s = Session::create("/tmp/project");
  // The pattern requires the version nibble 4 and a variant nibble of 8, 9, a or b, the layout of
  // a random UUID.
  EXPECT_THAT(s.id, testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(s.cwd, "/tmp/project");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_FALSE(s.title.has_value());
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_NE(Session::create("/").id, s.id);
}

TEST(Session, PushMessageStampsIdsAndTimesInOrder) {
  Session s = Session::create("/w");
  const UtcTime created = s.created_at;
  const Message& first = s.push_message(Role::kUser, "hi");
  EXPECT_EQ(first.role, Role::kUser);
  EXPECT_EQ(first.content.text, "hi");
  EXPECT_GE(first.created_at, created);
  EXPECT_GE(s.updated_at, s.messages.back().created_at);
  // The assistant message gets no tool_call_id of its own. Only the following tool result carries
  // "c1".
  s.push_assistant("", std::vector<ToolCallRecord>{call("c1")});
  s.push_message(Role::kTool, "out", nullopt, "c1");
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[1].role, Role::kAssistant);
  EXPECT_FALSE(s.messages[1].tool_call_id.has_value());
  EXPECT_EQ(s.messages[2].tool_call_id, "c1");
  EXPECT_NE(s.messages[0].id, s.messages[1].id);
  EXPECT_LE(s.messages[0].created_at, s.messages[1].created_at);
  EXPECT_LE(s.messages[1].created_at, s.messages[2].created_at);
  EXPECT_EQ(s.created_at, created);
}

// The store loads a session in time order, so a message is never dated at or before the one
// it follows, even when the clock stands still or was set back.
TEST(Session, PushMessageDatesEachMessageAfterTheLast) {
  Session s = Session::create("/w");
  s.push_message(Role::kUser, "first");
  const UtcTime future = support::utc_now() + std::chrono::hours(1);
  // The last message is dated an hour ahead, so the next messages must be dated 1 ns and 2 ns
  // after it rather than at the clock reading.
  s.messages.back().created_at = future;
  s.push_message(Role::kUser, "second");
  s.push_assistant("third");
  EXPECT_EQ(s.messages[1].created_at, future + std::chrono::nanoseconds(1));
  EXPECT_EQ(s.messages[2].created_at, future + std::chrono::nanoseconds(2));
  EXPECT_GE(s.updated_at, s.messages[2].created_at);
}

// The clock read the same twice: the second message is dated 1 ns after the first, not with it.
TEST(Session, MessagesDatedAtOneClockReadingAreOneNanosecondApart) {
  const UtcTime reading = *support::parse_rfc3339("2024-05-06T07:08:09Z");
  support::set_clock_for_testing(reading);
  // Restores the real clock however the test leaves, so later tests are not run on the fixed
  // reading.
  const support::ScopeExit system_clock([] { support::set_clock_for_testing(std::nullopt); });
  Session s = Session::create("/w");
  s.push_message(Role::kUser, "first");
  s.push_assistant("second");
  EXPECT_EQ(s.messages[0].created_at, reading);
  EXPECT_EQ(s.messages[1].created_at, reading + std::chrono::nanoseconds(1));
  EXPECT_EQ(s.updated_at, s.messages[1].created_at);
}

TEST(Session, ClearAndKeepLast) {
  Session s = make_session({{Role::kUser, "1"}, {Role::kAssistant, "2"}, {Role::kUser, "3"}});
  const std::string id = s.id;

  const UtcTime before = s.updated_at;
  // A count at or above the message count removes nothing and leaves updated_at as it was.
  s.keep_last(3);  // nothing to remove: updated_at untouched
  EXPECT_EQ(s.updated_at, before);
  EXPECT_EQ(s.messages.size(), 3u);

  s.keep_last(2);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].content.text, "2");
  EXPECT_GE(s.updated_at, before);

  s.keep_last(0);
  EXPECT_TRUE(s.messages.empty());

  Session t = make_session({{Role::kUser, "1"}});
  t.clear();
  EXPECT_TRUE(t.messages.empty());
  EXPECT_FALSE(t.title.has_value());
  // keep_last on an already empty session is a no-op.
  t.keep_last(0);
  EXPECT_TRUE(t.messages.empty());
}

TEST(Session, CutNeverSeparatesToolResultsFromTheirAssistantMessage) {
  // user, assistant(2 calls), tool, tool, user, assistant
  const std::vector<Msg> msgs = {
      {Role::kUser, "u1"},
      {Role::kAssistant, "", std::vector<ToolCallRecord>{call("a"), call("b")}},
      {Role::kTool, "ra", nullopt, "a"},
      {Role::kTool, "rb", nullopt, "b"},
      {Role::kUser, "u2"},
      {Role::kAssistant, "done"},
  };
  struct Case {
    std::size_t keep;
    std::size_t older;  // messages removed by keep_last(keep)
  };
  // With six messages, keep 4 and keep 3 first cut at index 2 and index 3, which are both tool
  // results. The cut moves back to the assistant at index 1, so only "u1" is removed. keep 2 cuts
  // at "u2" (index 4) and removes four messages.
  const Case cases[] = {
      {6, 0}, {5, 1},  // cut lands on the assistant message: fine
      {4, 1},          // would begin with tool "rb": moves back to the assistant
      {3, 1},          // would begin with tool "ra"
      {2, 4}, {0, 6},
  };
  for (const auto& c : cases) {
    Session s = make_session(msgs);
    EXPECT_EQ(s.older_messages(c.keep).size(), c.older) << "keep " << c.keep;
    s.keep_last(c.keep);
    EXPECT_EQ(s.messages.size(), msgs.size() - c.older) << "keep " << c.keep;
    if (!s.messages.empty()) {
      EXPECT_NE(s.messages.front().role, Role::kTool);
    }
  }

  // Only tool results before the cut and nothing to move back to: nothing is removed.
  Session orphans =
      make_session({{Role::kTool, "x", nullopt, "a"}, {Role::kTool, "y", nullopt, "b"}});
  // The cut at index 1 is a tool result. It moves back to the lowest index, 0, so nothing counts
  // as older.
  EXPECT_TRUE(orphans.older_messages(1).empty());
}

TEST(Session, CompactWithSummary) {
  Session s = make_session({{Role::kUser, "1"}, {Role::kAssistant, "2"}, {Role::kUser, "3"}});
  const UtcTime before = s.updated_at;
  // Keeping all three messages leaves the session, the unused summary text and updated_at
  // unchanged.
  s.compact_with_summary(3, "ignored");
  EXPECT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.updated_at, before);

  const UtcTime first_time = s.messages[0].created_at;
  const std::string kept_id = s.messages[2].id;
  // The first two messages become one user message with the fixed prefix and the first removed
  // message's date. The kept message keeps its id.
  s.compact_with_summary(1, "short summary");
  ASSERT_EQ(s.messages.size(), 2u);
  const Message& summary = s.messages[0];
  EXPECT_EQ(summary.role, Role::kUser);
  EXPECT_EQ(summary.content.text,
            "[Context summary \u2014 earlier conversation compressed]\n\nshort summary");
  EXPECT_EQ(summary.created_at, first_time);
  EXPECT_FALSE(summary.tool_calls.has_value());
  EXPECT_FALSE(summary.tool_call_id.has_value());
  EXPECT_EQ(s.messages[1].id, kept_id);
  EXPECT_GE(s.updated_at, before);

  // The summary never swallows an assistant message whose results are kept.
  Session t = make_session({{Role::kUser, "1"},
                            {Role::kAssistant, "", std::vector<ToolCallRecord>{call("a")}},
                            {Role::kTool, "ra", nullopt, "a"}});
  // keep 1 would start at the tool result at index 2. The cut moves back to the assistant at index
  // 1, so only "1" is summarized and three messages remain.
  t.compact_with_summary(1, "sum");
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[1].role, Role::kAssistant);
  EXPECT_EQ(t.messages[2].role, Role::kTool);
}

TEST(Session, ToChatMessagesTable) {
  const auto calls = std::vector<ToolCallRecord>{call("a"), call("b")};
  const auto chat_calls = std::vector<ToolCall>{chat_call("a"), chat_call("b")};
  const std::string interrupted(kInterruptedToolResult);
  struct Case {
    std::string name;
    std::vector<Msg> session;
    std::vector<ChatMessage> chat;  // after the system prompt "P"
  };
  // In these cases missing results are filled in the call list's order, after the tool messages
  // that were recorded. An assistant with empty text but calls becomes nullopt content.
  const std::vector<Case> cases = {
      {"empty session", {}, {}},
      {"user text, also empty", {{Role::kUser, "hi"}, {Role::kUser, ""}}, {user("hi"), user("")}},
      {"system messages and tool messages without id are dropped",
       {{Role::kSystem, "s"}, {Role::kUser, "u"}, {Role::kTool, "orphan"}},
       {user("u")}},
      {"tool message with empty text is kept",
       {{Role::kAssistant, "", std::vector<ToolCallRecord>{call("a")}},
        {Role::kTool, "", nullopt, "a"}},
       {asst(nullopt, std::vector<ToolCall>{chat_call("a")}), tool("", "a")}},
      {"assistant text without calls, and with an empty list",
       {{Role::kAssistant, "x"}, {Role::kAssistant, "y", std::vector<ToolCallRecord>{}}},
       {asst("x"), asst("y")}},
      {"empty assistant without calls is left out",
       {{Role::kUser, "u"},
        {Role::kAssistant, ""},
        {Role::kAssistant, "", std::vector<ToolCallRecord>{}}},
       {user("u")}},
      {"answered calls pass through unchanged",
       {{Role::kAssistant, "t", calls},
        {Role::kTool, "ra", nullopt, "a"},
        {Role::kTool, "rb", nullopt, "b"}},
       {asst("t", chat_calls), tool("ra", "a"), tool("rb", "b")}},
      {"missing result after the recorded ones",
       {{Role::kAssistant, "", calls}, {Role::kTool, "ra", nullopt, "a"}, {Role::kUser, "next"}},
       {asst(nullopt, chat_calls), tool("ra", "a"), tool(interrupted, "b"), user("next")}},
      {"no result at all at the end of the session",
       {{Role::kUser, "u"}, {Role::kAssistant, "", calls}},
       {user("u"), asst(nullopt, chat_calls), tool(interrupted, "a"), tool(interrupted, "b")}},
      {"results in another order still count",
       {{Role::kAssistant, "", calls}, {Role::kTool, "rb", nullopt, "b"}},
       {asst(nullopt, chat_calls), tool("rb", "b"), tool(interrupted, "a")}},
      {"user tool_calls and assistant tool_call_id are ignored",
       {{Role::kUser, "u", calls, "z"}, {Role::kAssistant, "x", nullopt, "z"}},
       {user("u"), asst("x")}},
  };
  for (const auto& c : cases) {
    const Session s = make_session(c.session);
    // Every expected list starts with the system prompt "P".
    std::vector<ChatMessage> expected = {sys("P")};
    expected.insert(expected.end(), c.chat.begin(), c.chat.end());
    EXPECT_EQ(s.to_chat_messages("P"), expected) << c.name;
  }
  EXPECT_EQ(Session::create("/").to_chat_messages(""), std::vector<ChatMessage>{sys("")});
}

TEST(ContextWindow, EstimateCountsContentAndArgumentBytes) {
  EXPECT_EQ(estimate_tokens({}), 0u);
  // floor(7 / 4) = 1 plus 8 per message gives 9.
  EXPECT_EQ(estimate_tokens({user("1234567")}), 9u);  // floor(7 / 4) + 8
  EXPECT_EQ(estimate_tokens({asst(nullopt)}), 8u);
  // Multi-byte text counts bytes: "é" is two.
  EXPECT_EQ(estimate_tokens({user("\u00e9\u00e9")}), 9u);
  // Only arguments count, not ids or names; content and arguments add before the division.
  ToolCall c{"a-very-long-id-that-does-not-count", "name-does-not-count", "123456"};
  // "12" plus "123456" is 8 bytes, so floor(8 / 4) = 2 plus 8 gives 10.
  EXPECT_EQ(estimate_tokens({asst("12", std::vector<ToolCall>{c})}), 10u);
  // Each message is 1 + 8 = 9, so two of them give 18.
  EXPECT_EQ(estimate_tokens({sys("abcd"), user("abcd")}), 18u);
}

TEST(ContextWindow, TokenLimit) {
  struct Case {
    std::uint32_t window;
    float threshold;
    std::uint32_t limit;
  };
  // 128000 x 0.85 = 108800. 8192 x 0.9 = 7372.8 is floored to 7372. A NaN threshold gives 0.
  const Case cases[] = {
      {128000, 0.85f, 108800},
      {8192, 0.9f, 7372},
      {128000, 0.0f, 0},
      {UINT32_MAX, 1.0f, UINT32_MAX},  // the float product is 2^32: saturates
      {UINT32_MAX, 0.5f, 2147483648u},
      {100, std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ContextBudget{12, c.window, c.threshold}.token_limit()), c.limit)
        << c.window << " x " << c.threshold;
  }
  config::AgentConfig agent;
  agent.compaction_keep_messages = 0;
  const auto budget = ContextBudget::from_agent_config(agent);
  // A keep of 0 is raised to 2. The default agent config yields the same limit as the 128000 x
  // 0.85 row.
  EXPECT_EQ(budget.keep, 2u);
  EXPECT_EQ(budget.token_limit(), 108800u);
}

// A list of `n` user messages after the system prompt whose estimate is exactly `tokens`
// (each message costs 8 plus a quarter of its bytes).
std::vector<ChatMessage> list_with_estimate(std::size_t n, std::uint32_t tokens) {
  std::vector<ChatMessage> list = {sys("")};
  for (std::size_t i = 0; i < n; ++i) list.push_back(user(std::to_string(i)));
  // The 8 per message counts the system prompt too, so there are n + 1 messages. The user texts
  // "0" to "19" are under 4 bytes and add 0. The system text of 4 x (tokens - base) bytes adds
  // exactly the rest. For n = 20 and 108800 tokens, base is 168 and the system text is 434528
  // bytes. This needs tokens >= base.
  const std::uint32_t base = 8 * static_cast<std::uint32_t>(n + 1);
  list[0].content = std::string(4 * (tokens - base), 'x');
  EXPECT_EQ(estimate_tokens(list), tokens);
  return list;
}

TEST(ContextWindow, TrimBoundaries) {
  const ContextBudget defaults{12, 128000, 0.85f};
  // Over keep + 1 messages: exactly at the limit stays, one over is trimmed.
  EXPECT_EQ(trim_chat_messages(list_with_estimate(20, 108800), defaults).size(), 21u);
  // One token over the limit: the system prompt stays, the 8 oldest user messages are replaced by
  // one marker, and messages "8" to "19" remain.
  const auto trimmed = trim_chat_messages(list_with_estimate(20, 108801), defaults);
  ASSERT_EQ(trimmed.size(), 14u);  // system, marker, 12 kept
  EXPECT_EQ(trimmed[0].role, ChatRole::kSystem);
  EXPECT_EQ(trimmed[1], user("[Context compacted: 8 earlier messages omitted to fit the "
                             "context window]"));
  EXPECT_EQ(trimmed[2].content, "8");
  EXPECT_EQ(trimmed[13].content, "19");

  const ContextBudget zero{12, 128000, 0.0f};
  // A threshold of 0 makes the limit 0, so every list is over it. The system prompt plus 12 kept
  // messages still has nothing older to drop and comes back unchanged.
  const auto keep_plus_one = list_with_estimate(12, 500);  // 13 messages
  EXPECT_EQ(trim_chat_messages(keep_plus_one, zero), keep_plus_one);
  const auto keep_plus_two = trim_chat_messages(list_with_estimate(13, 500), zero);
  ASSERT_EQ(keep_plus_two.size(), 14u);
  EXPECT_EQ(keep_plus_two[1].content,
            "[Context compacted: 1 earlier messages omitted to fit the context window]");
  EXPECT_TRUE(trim_chat_messages({}, zero).empty());

  // keep 0 or 1 behaves as 2.
  for (std::size_t keep : {0u, 1u}) {
    // Five user messages with keep raised to 2: the list is system, marker, "3", "4". The estimate
    // of 500 is far over the limit of 50.
    const auto t = trim_chat_messages(list_with_estimate(5, 500), ContextBudget{keep, 100, 0.5f});
    ASSERT_EQ(t.size(), 4u) << keep;
    EXPECT_EQ(t[2].content, "3");
  }
}

TEST(ContextWindow, TrimKeepsToolResultsWithTheirAssistantMessage) {
  const ContextBudget budget{2, 100, 0.0f};
  const std::vector<ChatMessage> list = {
      sys("P"), user("u"), asst(nullopt, std::vector<ToolCall>{chat_call("a"), chat_call("b")}),
      tool("ra", "a"), tool("rb", "b")};
  // keep 2 would start at "rb". The cut moves back to the assistant, so only "u" is dropped and
  // the results stay with their calls.
  const auto t = trim_chat_messages(list, budget);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].content,
            "[Context compacted: 1 earlier messages omitted to fit the context window]");
  EXPECT_EQ(t[2].role, ChatRole::kAssistant);
  EXPECT_EQ(t[3], tool("ra", "a"));

  // Nothing but the assistant's results could be cut: unchanged rather than "0 omitted".
  const std::vector<ChatMessage> tight = {
      sys("P"),
      asst(nullopt, std::vector<ToolCall>{chat_call("a"), chat_call("b"), chat_call("c")}),
      tool("ra", "a"), tool("rb", "b"), tool("rc", "c")};
  // The cut moves back to the assistant right after the system prompt, leaving nothing to drop, so
  // the list is returned as it was.
  EXPECT_EQ(trim_chat_messages(tight, budget), tight);
}

TEST(ContextWindow, NeedsCompactionCountsSessionMessagesAndKeepFloor) {
  config::AgentConfig agent;
  agent.context_window_tokens = 100;
  agent.compaction_threshold = 0.5f;   // limit 50
  agent.compaction_keep_messages = 1;  // behaves as 2
  const std::string big(400, 'x');
  // Each big text costs 100 + 8 tokens, over the limit of 50. But two messages do not exceed the
  // keep floor of 2, so no compaction is needed.
  EXPECT_FALSE(make_session({{Role::kUser, big}, {Role::kUser, big}}).needs_compaction("", agent));
  EXPECT_TRUE(make_session({{Role::kUser, big}, {Role::kUser, big}, {Role::kUser, "x"}})
                  .needs_compaction("", agent));
  // Three small messages stay under the limit: 4 x 8 = 32.
  EXPECT_FALSE(make_session({{Role::kUser, "a"}, {Role::kUser, "b"}, {Role::kUser, "c"}})
                   .needs_compaction("", agent));
  // System messages count as session messages but not in the estimate.
  EXPECT_FALSE(make_session({{Role::kSystem, big}, {Role::kSystem, big}, {Role::kUser, "x"}})
                   .needs_compaction("", agent));

  const Session s = make_session({{Role::kUser, big}, {Role::kUser, big}, {Role::kUser, "x"}});
  // Trimmed with the same settings: system prompt, marker and the last two messages.
  EXPECT_EQ(s.to_chat_messages_trimmed("", agent).size(), 4u);  // system, marker, 2 kept
}

TEST(Transcript, LabelsTrimsSkipsAndCuts) {
  const std::string long_text = std::string(5999, 'a') + "\u4e2d\u6587";  // 6001 characters
  const std::vector<Msg> msgs = {
      {Role::kSystem, "system text"},
      {Role::kUser, "  hello \n"},
      {Role::kAssistant, "\u3000 \t", std::vector<ToolCallRecord>{call("a")}},  // blank
      {Role::kAssistant, "calling", std::vector<ToolCallRecord>{call("a")}},
      {Role::kTool, "result", nullopt, "a"},
      {Role::kUser, long_text},
      {Role::kUser, std::string(6000, 'b')},
  };
  const Session s = make_session(msgs);
  const std::string expected =
      "User: hello\n\nAssistant: calling\n\nTool: result\n\nUser: " + std::string(5999, 'a') +
      "\u4e2d\u2026\n\nUser: " + std::string(6000, 'b') + "\n\n";
  // Whitespace is trimmed, U+3000 included. System messages and blank messages are skipped, and
  // each kept message is labeled and followed by a blank line.
  EXPECT_EQ(Session::summary_transcript(s.messages), expected);
  EXPECT_EQ(Session::summary_transcript({}), "");
  // A list holding only the system message gives an empty transcript.
  EXPECT_EQ(Session::summary_transcript(std::span<const Message>(s.messages).first(1)), "");
}

}  // namespace
}  // namespace kavro::session
