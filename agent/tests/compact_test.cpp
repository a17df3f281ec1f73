// Compaction: the summarising request, the summary in place of the older messages, and, when no
// usable summary comes back, plain truncation or, for a caller that forbids it, no change at all.
#include "agent_fixture.hpp"
#include "kavro/support/time.hpp"

namespace kavro::agent::testing {
namespace {

using A = ScriptedAnswer;
using llm::LlmError;

constexpr std::string_view kPrompt =
    "You compress conversation history for a coding assistant context window.\n\nProduce a dense "
    "summary that preserves:\n- User goals, requirements, and constraints\n- Key decisions, "
    "conclusions, and agreed approaches\n- Important file paths, symbols, commands, and code "
    "changes\n- Unresolved tasks, errors, and open questions\n\nDo not invent facts. Omit small "
    "talk. Use the same language as the conversation.";

class CompactTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // With a keep of 2, four filled messages leave m0 and m1 to be summarised and m2 and m3 kept
    // word for word, which is what the expected rows and request text below rely on.
    config_.agent.compaction_keep_messages = 2;
  }

  // user/assistant alternating, texts m0, m1, ...
  void fill(std::size_t n) {
    // Even indices become user messages and odd ones assistant messages, so fill(5) gives user m0,
    // assistant m1, user m2, assistant m3, user m4.
    for (std::size_t i = 0; i < n; ++i) {
      session_.push_message(i % 2 == 0 ? session::Role::kUser : session::Role::kAssistant,
                            fmt::format("m{}", i));
    }
  }

  // A new agent is built on each call, so it sees whatever config_ and provider_ the test has just
  // replaced. Success becomes "ok" and failure becomes the error's message, so each outcome can be
  // checked as one string.
  std::string compact(Agent::SummaryFailure on_failure = Agent::SummaryFailure::kTruncate) {
    auto agent = agent_with({}, 25);
    auto r = agent->compact_session(session_, *store_, {}, on_failure);
    return r ? "ok" : r.error().message();
  }
};

TEST_F(CompactTest, SendsTwoMessagesAndStoresTheSummaryDatedLikeWhatItReplaces) {
  fill(4);
  const auto first_time = *support::parse_rfc3339("2020-01-02T03:04:05Z");
  // Only the oldest message gets a fixed time. The summary row that carries it shows the summary
  // takes the creation time of the first message it replaces, not the time of compaction.
  session_.messages[0].created_at = first_time;
  model_->set("summary-model");
  // Done before the last fragment: reading goes on to the end of the stream.
  provider_->enqueue(A{}.text("  Summary").done().text(" text.\n").usage(5, 5));

  EXPECT_EQ(compact(), "ok");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const llm::ChatRequest& r = requests[0];
  EXPECT_EQ(r.model, "summary-model");
  ASSERT_EQ(r.messages.size(), 2u);
  // The system message carries the prompt above and nothing else; both trailing optional fields
  // stay empty.
  EXPECT_EQ(r.messages[0], (llm::ChatMessage{llm::ChatRole::kSystem, std::string(kPrompt),
                                             std::nullopt, std::nullopt}));
  // Only the summarised part is sent, each message as "Role: text" followed by a blank line. The
  // kept messages m2 and m3 do not appear.
  EXPECT_EQ(r.messages[1],
            (llm::ChatMessage{llm::ChatRole::kUser,
                              "Summarize the conversation below. Write the summary in en-US.\n\n"
                              "User: m0\n\nAssistant: m1\n\n",
                              std::nullopt, std::nullopt}));
  // The summarising request offers no tools, and under this fixture's settings it uses temperature
  // 0.1 and a cap of 2048 tokens.
  EXPECT_FALSE(r.tools.has_value());
  EXPECT_EQ(r.temperature, 0.1f);
  EXPECT_EQ(r.max_tokens, 2048u);

  // The streamed fragments "  Summary" and " text.\n" are joined and trimmed to "Summary text.".
  // The result is stored as a user message behind the context-summary header, ahead of the two
  // kept messages.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{
                "user: [Context summary — earlier conversation compressed]\n\nSummary text.",
                "user: m2", "assistant: m3"}));
  EXPECT_EQ(session_.messages[0].created_at, first_time);
  expect_saved_as_in_memory();
  // The summary is never shown as text of a turn.
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// The cap is min(compaction_summary_max_tokens, defaults.max_tokens), raised to 256 when it comes
// out lower.
TEST_F(CompactTest, MaxTokensIsTheSmallerSettingButAtLeast256) {
  struct Case {
    std::uint32_t summary_max, max_tokens, expected;
  };
  // Tracing the cases: min(2048, 8192) is 2048. min(100, 8192) is 100, raised to 256. min(2048,
  // 1000) is 1000. min(100, 200) is 100, raised to 256. min(300, 5000) is 300, which is left alone
  // because it is already above 256.
  for (const Case c : {Case{2048, 8192, 2048}, Case{100, 8192, 256}, Case{2048, 1000, 1000},
                       Case{100, 200, 256}, Case{300, 5000, 300}}) {
    SCOPED_TRACE(c.expected);
    config_.agent.compaction_summary_max_tokens = c.summary_max;
    config_.defaults.max_tokens = c.max_tokens;
    // A new session and provider for each case mean requests().at(0) is this case's only request.
    session_ = session::Session::create(workspace_);
    provider_ = std::make_shared<ScriptedProvider>();
    // Three messages with a keep of 2 leave exactly one message to summarise, which is enough to
    // trigger a request.
    fill(3);
    provider_->enqueue(A{}.text("s"));
    ASSERT_EQ(compact(), "ok");
    EXPECT_EQ(provider_->requests().at(0).max_tokens, c.expected);
  }
}

// Without a usable summary a turn's compaction drops the older messages with a warning; one that
// must not fall back is the model's error and leaves the session, in memory and stored, exactly
// as it was.
TEST_F(CompactTest, FailedSummaryTruncatesOrChangesNothingAsTheCallerAsks) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string error;
  };
  // There are four ways to fail: the request fails before any stream, the stream breaks after some
  // text, the text is only whitespace, or the answer holds only tool calls. The last two report
  // the same empty-summary error.
  const Case cases[] = {
      {"request fails", A{.request_error = LlmError::http("connection refused")},
       "HTTP request failed: connection refused"},
      {"stream fails after text", A{}.text("partial").error(LlmError::stream_parse("x")),
       "failed to parse streaming response: x"},
      {"white space only", A{}.text(" \n\t").done(), "the model's compaction summary was empty"},
      {"tool calls only", A{}.call(0, "c", "read", "{}").usage(1, 1),
       "the model's compaction summary was empty"},
  };
  for (const Case& c : cases) {
    // Each failure is tried under both policies, each time on a new session, provider and log
    // capture.
    for (const auto on_failure : {Agent::SummaryFailure::kTruncate, Agent::SummaryFailure::kFail}) {
      const bool truncates = on_failure == Agent::SummaryFailure::kTruncate;
      SCOPED_TRACE(c.name + (truncates ? ", truncating" : ", failing"));
      LogCapture log("kavro_agent=warn");
      session_ = session::Session::create(workspace_);
      provider_ = std::make_shared<ScriptedProvider>();
      fill(5);
      // The session is saved before compaction, so the check that the stored copy matches memory
      // also proves the failing policy changed nothing in storage.
      ASSERT_TRUE(store_->save(session_).has_value());
      // A full copy, compared as a whole after a refused compaction.
      const session::Session before = session_;
      provider_->enqueue(c.answer);
      const std::string result = compact(on_failure);
      expect_saved_as_in_memory();
      const auto warnings = log.lines_with("LLM compaction failed; falling back to truncation");
      // The failing policy returns the model's error wrapped as "LLM error: ..." and logs no
      // fallback warning.
      if (!truncates) {
        EXPECT_EQ(result, "LLM error: " + c.error);
        EXPECT_EQ(session_, before);
        EXPECT_TRUE(warnings.empty()) << log.text();
        continue;
      }
      EXPECT_EQ(result, "ok");
      // Truncation keeps only the newest two of five messages (m3 and m4) and adds no summary
      // message.
      EXPECT_EQ(rows(), (std::vector<std::string>{"assistant: m3", "user: m4"}));
      ASSERT_EQ(warnings.size(), 1u) << log.text();
      // The warning names the compaction function and carries the same error text the failing
      // policy would have returned.
      EXPECT_NE(warnings[0].find("kavro_agent::compact"), std::string::npos);
      EXPECT_NE(warnings[0].find("error=" + c.error), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(CompactTest, KeepRules) {
  {  // no more than keep messages: nothing is sent, changed or saved
    // When the count equals the keep, nothing is older than the kept window, so compaction does
    // nothing and still reports success.
    config_.agent.compaction_keep_messages = 12;
    fill(12);
    EXPECT_EQ(compact(), "ok");
    EXPECT_EQ(provider_->requests().size(), 0u);
    EXPECT_EQ(session_.messages.size(), 12u);
    // The session was never saved before this point, so finding nothing in the store proves
    // compaction saved nothing either.
    EXPECT_FALSE(store_->load(session_.id).has_value());
  }
  {  // a configured 0 keeps 2: the oldest 3 of 5 are summarised
    // A keep of 0 is applied as 2. Five messages minus two kept leaves m0, m1 and m2 to summarise,
    // and the rows end as the summary plus m3 and m4, three in all.
    config_.agent.compaction_keep_messages = 0;
    session_ = session::Session::create(workspace_);
    fill(5);
    // provider_ is reused from the block above. It received no request there, so requests()[0] is
    // this block's summary request.
    provider_->enqueue(A{}.text("sum"));
    EXPECT_EQ(compact(), "ok");
    ASSERT_EQ(provider_->requests().size(), 1u);
    EXPECT_TRUE(provider_->requests()[0].messages[1].content->ends_with(
        "User: m0\n\nAssistant: m1\n\nUser: m2\n\n"));
    EXPECT_EQ(rows().size(), 3u);
  }
  {  // older messages with nothing to summarise: truncation, no request, no warning
    LogCapture log("kavro_agent=warn");
    config_.agent.compaction_keep_messages = 2;
    session_ = session::Session::create(workspace_);
    provider_ = std::make_shared<ScriptedProvider>();
    // A system note and a whitespace-only user message are older than the kept pair but give
    // nothing to summarise. They are dropped as plain truncation, with no request and no warning.
    session_.push_message(session::Role::kSystem, "system note");
    session_.push_message(session::Role::kUser, "  \n ");
    fill(2);
    EXPECT_EQ(compact(), "ok");
    EXPECT_EQ(provider_->requests().size(), 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"user: m0", "assistant: m1"}));
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(CompactTest, FailedSaveAfterSummaryIsSessionErrorWithSummaryInMemory) {
  const auto db = root() / "busy.db";
  // The store is opened with a 1 ms busy timeout so a save under a held write lock fails at once.
  store_ = *session::SessionStore::open(db, std::chrono::milliseconds(1));
  fill(4);
  provider_->enqueue(A{}.text("sum"));
  // The lock is taken after the store opens and before compaction, so only the save that follows
  // the summary runs into it.
  WriteLock lock(db);
  const std::string result = compact();
  // "session error: " is 15 characters, so the prefix check covers it exactly.
  EXPECT_EQ(result.substr(0, 15), "session error: ") << result;
  // The summary already replaced m0 and m1 in memory before the save failed, and that change is
  // not undone: the summary plus m2 and m3 make three messages.
  ASSERT_EQ(session_.messages.size(), 3u);
  EXPECT_EQ(session_.messages[0].content.text,
            "[Context summary — earlier conversation compressed]\n\nsum");
}

TEST_F(CompactTest, TurnCompactsFirstAndBuildsItsRequestFromTheShortenedSession) {
  LogCapture log("kavro_agent=debug");
  config_.agent.compaction_keep_messages = 1;  // applied as 2, logged as configured
  // A 100-token context window makes the 800 characters of history large enough that the turn
  // compacts before its model request.
  config_.agent.context_window_tokens = 100;
  session_.push_message(session::Role::kUser, std::string(400, 'u'));
  session_.push_assistant(std::string(400, 'a'));
  session_.push_message(session::Role::kUser, "short");
  // The first scripted answer serves the summarising request and the second serves the turn. Only
  // the turn's 1/2 shows up in the result.
  provider_->enqueue_all(A{}.text("sum").usage(100, 100), A{}.text("answer").usage(1, 2));
  auto agent = agent_with({}, 25);

  auto result = agent->run_turn(session_, *store_, "go", {}, turn_sender());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The summary's token counts belong to no turn.
  EXPECT_EQ(usage_text(*result), "1/2");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].tools.has_value());
  std::vector<std::string> sent;
  for (const auto& m : requests[1].messages) sent.push_back(m.content.value_or("<none>"));
  // The turn's request holds the fixture's system prompt, the summary, "short" and the new input
  // "go". The new input is already in the session when compaction keeps its two newest messages,
  // so both long messages are summarised away.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "SYSTEM", "[Context summary — earlier conversation compressed]\n\nsum",
                      "short", "go"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: [Context summary — earlier conversation "
                                              "compressed]\n\nsum",
                                              "user: short", "user: go", "assistant: answer"}));
  // Only the turn's own text and done events are emitted; compaction adds none.
  EXPECT_EQ(events(), (std::vector<std::string>{"text:answer", "done:1/2"}));
  const auto compacted = log.lines_with("session auto-compacted with LLM summary");
  ASSERT_EQ(compacted.size(), 1u);
  // The log reports the keep as configured (1), not the 2 actually applied.
  EXPECT_NE(compacted[0].find("keep=1"), std::string::npos) << compacted[0];
}

}  // namespace
}  // namespace kavro::agent::testing
