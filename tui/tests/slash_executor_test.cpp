// Slash command execution against a real session store in a temporary HOME, an agent over a
// scripted model, skills in temporary folders, and local times in UTC.
#include "kavro/tui/slash_executor.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "kavro/support/utf8.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/texts/ui_text.hpp"
#include "scripted_provider.hpp"

namespace kavro::tui {
namespace {

using agent::testing::ScriptedAnswer;
using agent::testing::ScriptedProvider;
using testsupport::write_file;
using Outcome = SlashOutcome::Kind;

// Splits on '\n' and keeps the piece after the last one. For example, "a\nb\n" gives {"a","b",""}
// and "" gives {""}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // On the last piece nl is npos, so nl - start is huge and substr takes the rest of the text.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

class SlashExecutorTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Saves TZ so TearDown can restore or unset it. tzset makes local time conversions see the new
    // zone.
    saved_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    set_env("TZ", "UTC");
    ::tzset();
    texts::set_locale("en-US");

    workspace_ = root() / "ws";
    std::filesystem::create_directories(workspace_);
    auto loaded = std::make_shared<config::LoadedConfig>();
    loaded->config = config::Config::make_default();
    // Gives the openai provider a key for the switch in ProviderSwitch.
    loaded->config.providers["openai"].api_key = "test-key";
    // Compaction keeps the last 2 messages. A session of 2 messages has nothing to summarize, and
    // 6 messages become a summary plus 2.
    loaded->config.agent.compaction_keep_messages = 2;
    loaded->cwd = workspace_;
    config_ = loaded;

    // The database sits under root()/data. SessionListFailsWhenOneSessionCannotBeLoaded opens that
    // same path directly.
    auto opened = session::SessionStore::open(root() / "data" / "sessions.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    session_ = session::Session::create(workspace_);
    // The agent has no tools and no approver. It shares provider_ and model_, so the tests can
    // inspect requests and model switches.
    agent_ = agent::Agent::from_parts(agent::AgentParts{
        .provider_name = "scripted",
        .tool_context = {workspace_, config_, nullptr},
        .tools = {},
        .system_prompt = "SYSTEM",
        .config = config_,
        .model = model_,
        .provider = provider_,
        .max_tool_rounds = 5,
    });
  }
  void TearDown() override {
    if (saved_tz_) {
      set_env("TZ", *saved_tz_);
    } else {
      unset_env("TZ");
    }
    ::tzset();
    texts::set_locale("en");
    TempEnvTest::TearDown();
  }

  // Parses then executes with a context that refers to the fixture's members. Commands therefore
  // change session_, totals_, last_usage_, the model cell and the agent in place.
  std::expected<SlashOutcome, SlashError> run(std::string_view line) {
    return execute_slash_command(parse_slash_command(line),
                                 SlashContext{.session = session_,
                                              .store = *store_,
                                              .model_lock = *model_,
                                              .agent = *agent_,
                                              .token_totals = totals_,
                                              .last_usage = last_usage_});
  }

  // The answer text of a command that must succeed with a message.
  std::string message_of(std::string_view line) {
    // On an error the failure is recorded and an empty string returned.
    auto outcome = run(line);
    EXPECT_TRUE(outcome.has_value()) << line << ": " << outcome.error().message();
    if (!outcome) return {};
    EXPECT_EQ(outcome->kind, Outcome::kMessage) << line;
    return outcome->text;
  }

  // Saves a session with the given id and one user message, created and updated at the given RFC
  // 3339 time. The cwd defaults to the workspace.
  session::Session stored_session(const std::string& id, std::string_view stamp,
                                  std::filesystem::path cwd = {}) {
    auto s = session::Session::create(cwd.empty() ? workspace_ : cwd);
    s.id = id;
    auto parsed = support::parse_rfc3339(stamp);
    EXPECT_TRUE(parsed.has_value());
    s.push_message(session::Role::kUser, "hello");
    s.created_at = s.updated_at = *parsed;
    EXPECT_TRUE(store_->save(s).has_value());
    return s;
  }

  std::optional<std::string> saved_tz_;
  std::filesystem::path workspace_;
  std::shared_ptr<const config::LoadedConfig> config_;
  std::shared_ptr<session::SessionStore> store_;
  session::Session session_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<agent::ModelCell> model_ = std::make_shared<agent::ModelCell>("test-model");
  std::shared_ptr<agent::Agent> agent_;
  TokenTotals totals_;
  std::optional<llm::TokenUsage> last_usage_;
};

TEST_F(SlashExecutorTest, HelpAndUnknownCommands) {
  // The help text has 16 lines and must equal slash_help_text().
  const std::string help = message_of("/help");
  const auto lines = lines_of(help);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.front(), "Available commands:");
  EXPECT_EQ(lines[2], "  /exit, /quit       Exit Kavro");
  EXPECT_EQ(lines.back(), "  /session resume ID Resume a saved session");
  EXPECT_EQ(help, slash_help_text());

  // An unknown command echoes the trimmed line and then repeats the whole help.
  EXPECT_EQ(message_of("/foo bar"), "Unknown command: /foo bar\n\n" + help);
  EXPECT_EQ(message_of("/session"), "Unknown command: /session\n\n" + help);
}

TEST_F(SlashExecutorTest, ExitAndCopy) {
  // Words after the exit command are ignored.
  EXPECT_EQ(run("/QUIT now")->kind, Outcome::kExit);

  // The copy commands leave the executor nothing to do; their rows say what the interface copies.
  EXPECT_EQ(*run("/copy"), SlashOutcome{});
  EXPECT_EQ(*run("/copy last"), SlashOutcome{});
  EXPECT_EQ(parse_slash_command("/copy").copies(), SlashCopy::kAll);
  EXPECT_EQ(parse_slash_command("/COPY last").copies(), SlashCopy::kLastReply);
  EXPECT_EQ(parse_slash_command("/copy all").copies(), SlashCopy::kNothing);
  EXPECT_EQ(parse_slash_command("/compact").copies(), SlashCopy::kNothing);
}

TEST_F(SlashExecutorTest, ModelTakesAnyNameAndTheNextRoundUsesIt) {
  // Any model name is accepted unchecked. The shared model cell makes the next request carry it.
  EXPECT_EQ(*run("/model no-such-model"), SlashOutcome{});
  EXPECT_EQ(model_->get(), "no-such-model");

  provider_->enqueue(ScriptedAnswer{}.text("hi").done());
  ASSERT_TRUE(agent_->run_turn(session_, *store_, "hello").has_value());
  ASSERT_EQ(provider_->requests().size(), 1u);
  EXPECT_EQ(provider_->requests()[0].model, "no-such-model");
}

TEST_F(SlashExecutorTest, ProviderSwitch) {
  // A failed switch reports an "LLM error: " naming the provider and leaves the agent's provider
  // as it was.
  auto failed = run("/provider nowhere");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("LLM error: ")) << failed.error().message();
  EXPECT_NE(failed.error().message().find("nowhere"), std::string::npos);
  EXPECT_EQ(agent_->provider_name(), "scripted");
  EXPECT_EQ(agent_->provider(), provider_);

  // A successful switch replaces the provider but keeps the current model name.
  EXPECT_EQ(*run("/provider openai"), SlashOutcome{});
  EXPECT_EQ(agent_->provider_name(), "openai");
  EXPECT_NE(agent_->provider(), provider_);
  EXPECT_EQ(model_->get(), "test-model");
}

TEST_F(SlashExecutorTest, ClearEmptiesTheStoredSessionAndTheCounters) {
  session_.push_message(session::Role::kUser, "one");
  session_.push_assistant("two");
  ASSERT_TRUE(store_->save(session_).has_value());
  // Nonzero counters so the reset can be seen.
  totals_ = {100, 20};
  last_usage_ = llm::TokenUsage{100, 20};

  // Clearing also empties the stored copy and both counters, after which /tokens reports no usage.
  EXPECT_EQ(message_of("/clear"), "Session cleared.");
  EXPECT_TRUE(session_.messages.empty());
  EXPECT_TRUE(store_->load(session_.id)->messages.empty());
  EXPECT_EQ(totals_, TokenTotals{});
  EXPECT_FALSE(last_usage_.has_value());
  EXPECT_EQ(message_of("/tokens"), "No token usage recorded yet.");
}

TEST_F(SlashExecutorTest, TokenReport) {
  EXPECT_EQ(message_of("/tokens"), "No token usage recorded yet.");

  totals_ = {100, 20};
  last_usage_ = llm::TokenUsage{100, 20};
  EXPECT_EQ(message_of("/tokens"),
            "Session total: input 100 / output 20 / total 120\n"
            "Last turn: input 100 / output 20");

  // The total saturates instead of wrapping; no last usage counts as zero.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The total kMax + kMax saturates at kMax. A missing last usage is shown as zeros.
  totals_ = {kMax, kMax};
  last_usage_.reset();
  EXPECT_EQ(message_of("/tokens"),
            "Session total: input 4294967295 / output 4294967295 / total 4294967295\n"
            "Last turn: input 0 / output 0");
}

TEST_F(SlashExecutorTest, LanguageShowsSwitchesAndRefuses) {
  // Starts in zh-CN, so the first answer is Chinese and the switch's answer is already English.
  // "en-us" is refused as unsupported and the language stays en-US.
  ASSERT_TRUE(texts::set_language("zh-CN").has_value());
  EXPECT_EQ(message_of("/language"), "当前界面语言：zh-CN");
  // The answer comes in the new language.
  EXPECT_EQ(message_of("/lang en-US"), "UI language set to en-US");
  EXPECT_EQ(texts::current_language(), "en-US");
  EXPECT_EQ(message_of("/language en-us"), "Cannot change language: unsupported locale: en-us");
  EXPECT_EQ(texts::current_language(), "en-US");
}

TEST_F(SlashExecutorTest, CompactOnAShortSessionChangesNothing) {
  session_.push_message(session::Role::kUser, "one");
  session_.push_assistant("two");
  ASSERT_TRUE(store_->save(session_).has_value());
  const auto before = session_;

  // Two messages do not exceed the 2 kept, so the command reports success without sending any
  // request and the session is unchanged.
  EXPECT_EQ(message_of("/compact"), "Session compacted with an LLM summary.");
  EXPECT_EQ(session_, before);
  EXPECT_TRUE(provider_->requests().empty());
}

TEST_F(SlashExecutorTest, CompactReplacesOlderMessagesBySummary) {
  // Six messages with 2 kept give a summary plus "question 2" and "answer 2", 3 in all. The result
  // is saved and matches memory.
  for (int i = 0; i < 3; ++i) {
    session_.push_message(session::Role::kUser, "question " + std::to_string(i));
    session_.push_assistant("answer " + std::to_string(i));
  }
  ASSERT_TRUE(store_->save(session_).has_value());
  provider_->enqueue(ScriptedAnswer{}.text("the summary").done());

  EXPECT_EQ(message_of("/compact"), "Session compacted with an LLM summary.");
  auto stored = store_->load(session_.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, session_);
  ASSERT_EQ(stored->messages.size(), 3u);
  EXPECT_NE(stored->messages[0].content.text.find("the summary"), std::string::npos);
  EXPECT_EQ(stored->messages[2].content.text, "answer 2");
}

// No summary, no compaction: the command fails with the model's error and the older messages
// stay, in memory and stored.
TEST_F(SlashExecutorTest, CompactWithoutASummaryFailsAndKeepsEveryMessage) {
  for (int i = 0; i < 3; ++i) {
    session_.push_message(session::Role::kUser, "question " + std::to_string(i));
    session_.push_assistant("answer " + std::to_string(i));
  }
  ASSERT_TRUE(store_->save(session_).has_value());
  const auto before = session_;
  // The scripted provider fails the summary request, so compaction must change nothing.
  provider_->enqueue(ScriptedAnswer{.request_error = llm::LlmError::http("connection refused")});

  auto outcome = run("/compact");
  ASSERT_FALSE(outcome.has_value()) << outcome->text;
  EXPECT_EQ(outcome.error().message(), "LLM error: HTTP request failed: connection refused");
  EXPECT_EQ(session_, before);
  auto stored = store_->load(session_.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, before);
}

// 25 sessions are dated January 1 to 25 at 03:04:59 UTC. The list shows the 20 newest, newest
// first, s24 down to s05. Minutes are shown with seconds dropped, so 03:04 is not rounded.
TEST_F(SlashExecutorTest, SessionListShowsTheTwentyMostRecentInLocalTime) {
  EXPECT_EQ(message_of("/session list"), "Saved sessions:");

  for (int i = 0; i < 25; ++i) {
    stored_session(fmt::format("s{:02}", i), fmt::format("2026-01-{:02}T03:04:59Z", i + 1));
  }
  const auto lines = lines_of(message_of("/session list"));
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "Saved sessions:");
  EXPECT_EQ(lines[1], "  s24  updated=2026-01-25 03:04  cwd=" + workspace_.string());
  EXPECT_EQ(lines[20], "  s05  updated=2026-01-06 03:04  cwd=" + workspace_.string());

  // JST-9 is nine hours ahead of UTC, so 03:04 shows as 12:04.
  set_env("TZ", "JST-9");
  ::tzset();
  EXPECT_EQ(lines_of(message_of("/session list"))[1],
            "  s24  updated=2026-01-25 12:04  cwd=" + workspace_.string());
}

TEST_F(SlashExecutorTest, SessionListShowsAPathThatIsNotUtf8) {
  // The byte 0xFF in the cwd is not valid UTF-8 and is shown as U+FFFD.
  stored_session("odd", "2026-01-01T00:00:00Z", root() / "bad\xff");
  EXPECT_EQ(lines_of(message_of("/session list"))[1],
            "  odd  updated=2026-01-01 00:00  cwd=" + (root() / "bad\uFFFD").string());
}

TEST_F(SlashExecutorTest, SessionListFailsWhenOneSessionCannotBeLoaded) {
  stored_session("good", "2026-01-01T00:00:00Z");
  stored_session("broken", "2026-01-02T00:00:00Z");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root() / "data" / "sessions.db").c_str(), &db), SQLITE_OK);
  // Writing broken JSON into the stored tool calls makes one session unloadable. The whole listing
  // then fails rather than skipping it.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE messages SET tool_calls = '{not json' "
                         "WHERE session_id = 'broken'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto listed = run("/session list");
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(listed.error().message().empty());
}

TEST_F(SlashExecutorTest, NewSessionIsStoredForTheCurrentDirectoryAndResetsCounters) {
  // Resuming keeps the counters. The new session takes the cwd of the session current at that
  // moment, here the resumed one's "elsewhere". It is stored at once and resets both counters.
  const auto other = stored_session("other", "2026-01-01T00:00:00Z", root() / "elsewhere");
  totals_ = {1, 2};
  last_usage_ = llm::TokenUsage{1, 2};
  EXPECT_EQ(message_of("/session resume other"), "Resumed session other");
  EXPECT_EQ(session_, other);
  EXPECT_EQ(totals_, (TokenTotals{1, 2}));
  EXPECT_TRUE(last_usage_.has_value());

  const std::string answer = message_of("/session new");
  EXPECT_NE(session_.id, "other");
  EXPECT_EQ(answer, "New session: " + session_.id);
  EXPECT_EQ(session_.cwd, root() / "elsewhere");
  EXPECT_TRUE(session_.messages.empty());
  auto stored = store_->load(session_.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->cwd, root() / "elsewhere");
  EXPECT_EQ(totals_, TokenTotals{});
  EXPECT_FALSE(last_usage_.has_value());
}

TEST_F(SlashExecutorTest, ResumeOfAnUnknownIdFailsAndKeepsTheSession) {
  session_.push_message(session::Role::kUser, "mine");
  const auto before = session_;
  // An unknown id fails and leaves the current session, including its unsaved message, untouched.
  auto resumed = run("/session resume nope");
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "session not found: nope");
  EXPECT_EQ(session_, before);
}

TEST_F(SlashExecutorTest, ResumedConversationContinuesInTheNextTurn) {
  auto other = stored_session("other", "2026-01-01T00:00:00Z");
  EXPECT_EQ(message_of("/session resume other"), "Resumed session other");
  provider_->enqueue(ScriptedAnswer{}.text("again").done());
  ASSERT_TRUE(agent_->run_turn(session_, *store_, "next").has_value());
  // The resumed session's one message plus the turn's user and assistant messages give 3, saved
  // under "other".
  EXPECT_EQ(store_->load("other")->messages.size(), 3u);
}

TEST_F(SlashExecutorTest, Skills) {
  EXPECT_EQ(message_of("/skills"),
            "No skills found. Create `.kavro/skills/<name>/SKILL.md` or add under "
            "`~/.config/kavro/skills/`.");

  // Skills are read from the home config folder. "/skill show COMMIT" reaches the executor
  // unchanged, so the name match ignores case. "/skill Review" is lower-cased by the parser. A
  // miss echoes the whole text "Nope x".
  const auto skills = home() / ".config" / "kavro" / "skills";
  write_file(skills / "commit" / "SKILL.md",
             "---\nname: commit\ndescription: Write commits\n---\nUse the imperative.\n");
  write_file(skills / "review" / "SKILL.md",
             "---\nname: review\ndescription: Review code\n---\nBe kind.\n");

  EXPECT_EQ(message_of("/skill list"),
            "Available skills:\n  commit — Write commits\n  review — Review code");
  EXPECT_EQ(message_of("/skill show COMMIT"), "# commit\n\nUse the imperative.");
  EXPECT_EQ(message_of("/skill Review"), "# review\n\nBe kind.");
  EXPECT_EQ(message_of("/skill show Nope x"), "Skill not found: Nope x");
}

}  // namespace
}  // namespace kavro::tui
