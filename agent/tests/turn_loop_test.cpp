// The turn loop against a scripted model: what reaches the tools, the events, the result and,
// at every request and every tool call, the rows of the real session database.
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "agent_fixture.hpp"
#include "kavro/llm/factory.hpp"

namespace kavro::agent::testing {
namespace {

using llm::LlmError;
using A = ScriptedAnswer;

// One scripted turn. rounds is the agent's tool-round limit, answers are queued in order, and deny
// lists the tool names the approver refuses. asked holds the expected approval prompts, each as
// name and arguments.
struct LoopCase {
  std::string name;
  std::uint32_t rounds;
  std::vector<ScriptedAnswer> answers;
  std::string result;                        // "ok {usage}" or the error's message
  std::vector<std::size_t> rows_at_request;  // rows in the database when each request came
  std::vector<std::string> rows;             // rows after the turn
  std::vector<std::string> events;
  std::set<std::string> deny = {};
  std::vector<std::string> asked = {};
};

class TurnLoopTest : public AgentTest {
 protected:
  // probe and read answer with the row count at the moment they run and what they got.
  tools::ToolRegistry test_tools() {
    // Registration order is the order in which the request lists the tools, as
    // RequestCarriesHistoryToolsAndSettings checks.
    tools::ToolRegistry r;
    // Reporting the row count shows what was saved before the tool ran. For example, rows=2 on a
    // first call means the user and assistant rows were already written.
    auto probe = [this](const nlohmann::json& args, std::stop_token) {
      return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{
          fmt::format("rows={} args={}", rows().size(), support::json_dump(args)), false});
    };
    r.register_tool(std::make_unique<FakeTool>("probe", false, probe));
    // read shares probe's body, so path repair on a read call is visible in its output.
    r.register_tool(std::make_unique<FakeTool>("read", false, probe));
    // The true flag makes this the only tool here put to the approver.
    r.register_tool(
        std::make_unique<FakeTool>("guarded", true, [](const nlohmann::json&, std::stop_token) {
          return std::expected<tools::ToolOutput, tools::ToolError>(
              tools::ToolOutput{"guarded ran", false});
        }));
    r.register_tool(
        std::make_unique<FakeTool>("fail", false, [](const nlohmann::json&, std::stop_token) {
          return std::expected<tools::ToolOutput, tools::ToolError>(
              std::unexpected(tools::ToolError::failed("fail", "boom")));
        }));
    // soft returns output marked as an error rather than a ToolError. Its text is saved unchanged,
    // and its result event carries the "!" mark.
    r.register_tool(
        std::make_unique<FakeTool>("soft", false, [](const nlohmann::json&, std::stop_token) {
          return std::expected<tools::ToolOutput, tools::ToolError>(
              tools::ToolOutput{"exit_code: 1\n", true});
        }));
    return r;
  }

  // Unlike the task tests, success here also carries the usage: "-" when no round reported any,
  // otherwise input/output.
  std::string run(const Agent& agent, std::string_view prompt = "go") {
    auto result = agent.run_turn(session_, *store_, prompt, {}, turn_sender());
    return result ? "ok " + usage_text(*result) : result.error().message();
  }
};

// rows_at_request counts the saved rows at each request. It is one before the first request (the
// user row), then grows by one for each assistant row and one per tool result. With limit 0 the
// prompt is saved and no request is made. With limit 1 the single round's tool still runs, and the
// error comes when a second request would be needed. Fragments merge by index: index 0's name
// nosuch is replaced by probe, its arguments {"x": and 2} join, and calls are saved in index
// order.
std::vector<LoopCase> loop_cases() {
  // Within a round the last usage report wins, so 10/5 replaces 1/1, and rounds add up: 10+7 and
  // 5+3. A sum past 4294967295 stays at that cap. A stream error drops its round from the database
  // even though its earlier text reached the interface. In the tools case, probe's rows=6 shows
  // the four earlier results were saved before it ran. Nameless calls are dropped, and missing ids
  // become call_probe, then call_probe_2. Non-JSON arguments reach the tool as {"raw": ...} but
  // are saved as streamed.
  return {
      {.name = "limit 0 saves the prompt and asks nothing",
       .rounds = 0,
       .answers = {},
       .result = "max tool rounds exceeded",
       .rows_at_request = {},
       .rows = {"user: go"},
       .events = {}},
      {.name = "limit 1 runs the tools of the only round, then stops",
       .rounds = 1,
       .answers = {A{}.text("look").call(0, "c1", "probe", "{}").done()},
       .result = "max tool rounds exceeded",
       .rows_at_request = {1},
       .rows = {"user: go", "assistant: look [c1 probe {}]", "tool(c1): rows=2 args={}"},
       .events = {"text:look", "call:probe {}", "result:probe rows=2 args={}"}},
      {.name = "fragments assembled by index, id late, name replaced",
       .rounds = 5,
       .answers = {A{}.call(1, std::nullopt, "fail", R"({"a")")
                       .call(0, std::nullopt, "nosuch", std::nullopt)
                       .call(1, "c1", std::nullopt, ":1}")
                       .call(0, "c0", "probe", R"({"x":)")
                       .text("t")
                       .call(0, std::nullopt, std::nullopt, "2}")
                       .done(),
                   A{}.text("fin").done()},
       .result = "ok -",
       .rows_at_request = {1, 4},
       .rows = {"user: go", R"(assistant: t [c0 probe {"x":2}] [c1 fail {"a":1}])",
                R"(tool(c0): rows=2 args={"x":2})", "tool(c1): tool fail failed: boom",
                "assistant: fin"},
       .events = {"text:t", R"(call:probe {"x":2})", R"(result:probe rows=2 args={"x":2})",
                  R"(call:fail {"a":1})", "result:fail! tool fail failed: boom", "text:fin",
                  "done:-"}},
      {.name = "usage: the last report of a round counts, rounds add up",
       .rounds = 5,
       .answers = {A{}.usage(1, 1).call(0, "c0", "probe", "{}").usage(10, 5),
                   A{}.usage(7, 3).text("ok")},
       .result = "ok 17/8",
       .rows_at_request = {1, 3},
       .rows = {"user: go", "assistant:  [c0 probe {}]", "tool(c0): rows=2 args={}",
                "assistant: ok"},
       .events = {"call:probe {}", "result:probe rows=2 args={}", "text:ok", "done:17/8"}},
      {.name = "usage saturates",
       .rounds = 5,
       .answers = {A{}.usage(4294967290u, 1).call(0, "c0", "probe", "{}"),
                   A{}.usage(10, 2).text("ok")},
       .result = "ok 4294967295/3",
       .rows_at_request = {1, 3},
       .rows = {"user: go", "assistant:  [c0 probe {}]", "tool(c0): rows=2 args={}",
                "assistant: ok"},
       .events = {"call:probe {}", "result:probe rows=2 args={}", "text:ok", "done:4294967295/3"}},
      {.name = "text after Done still counts",
       .rounds = 5,
       .answers = {A{}.text("a").done().text("b").done()},
       .result = "ok -",
       .rows_at_request = {1},
       .rows = {"user: go", "assistant: ab"},
       .events = {"text:a", "text:b", "done:-"}},
      {.name = "an empty answer is saved empty",
       .rounds = 5,
       .answers = {A{}},
       .result = "ok -",
       .rows_at_request = {1},
       .rows = {"user: go", "assistant: "},
       .events = {"done:-"}},
      {.name = "stream error after text saves nothing of its round",
       .rounds = 5,
       .answers = {A{}.call(0, "c0", "probe", "{}"),
                   A{}.text("part").error(LlmError::stream_parse("bad")).text("never")},
       .result = "LLM error: failed to parse streaming response: bad",
       .rows_at_request = {1, 3},
       .rows = {"user: go", "assistant:  [c0 probe {}]", "tool(c0): rows=2 args={}"},
       .events = {"call:probe {}", "result:probe rows=2 args={}", "text:part"}},
      {.name = "a failed request ends the turn",
       .rounds = 5,
       .answers = {A{.request_error = LlmError::api(500, "down")}},
       .result = "LLM error: API error (500): down",
       .rows_at_request = {1},
       .rows = {"user: go"},
       .events = {}},
      {.name = "unknown, denied and failed tools become results and the turn goes on",
       .rounds = 5,
       .answers = {A{}.call(0, "c0", "nosuch", "{}")
                       .call(1, "c1", "guarded", "{}")
                       .call(2, "c2", "fail", "{}")
                       .call(3, "c3", "soft", "{}")
                       .call(4, "c4", "probe", "{}"),
                   A{}.text("end")},
       .result = "ok -",
       .rows_at_request = {1, 7},
       .rows =
           {"user: go",
            "assistant:  [c0 nosuch {}] [c1 guarded {}] [c2 fail {}] [c3 soft {}] [c4 probe {}]",
            "tool(c0): tool nosuch failed: unknown tool", "tool(c1): tool execution denied by user",
            "tool(c2): tool fail failed: boom", "tool(c3): exit_code: 1\n",
            "tool(c4): rows=6 args={}", "assistant: end"},
       .events = {"call:nosuch {}", "result:nosuch! tool nosuch failed: unknown tool",
                  "call:guarded {}", "result:guarded! tool execution denied by user",
                  "call:fail {}", "result:fail! tool fail failed: boom", "call:soft {}",
                  "result:soft! exit_code: 1\n", "call:probe {}", "result:probe rows=6 args={}",
                  "text:end", "done:-"},
       .deny = {"guarded"},
       .asked = {"guarded {}"}},
      {.name = "an approved call runs",
       .rounds = 5,
       .answers = {A{}.call(0, "c0", "guarded", R"({"k":"v"})"), A{}.text("end")},
       .result = "ok -",
       .rows_at_request = {1, 3},
       .rows = {"user: go", R"(assistant:  [c0 guarded {"k":"v"}])", "tool(c0): guarded ran",
                "assistant: end"},
       .events = {R"(call:guarded {"k":"v"})", "result:guarded guarded ran", "text:end", "done:-"},
       .asked = {R"(guarded {"k":"v"})"}},
      {.name = "nameless calls are dropped, id-less calls get distinct ids",
       .rounds = 5,
       .answers = {A{}.call(0, "x", std::nullopt, "{}")
                       .call(1, std::nullopt, "probe", "{}")
                       .call(2, std::nullopt, "probe", "{}"),
                   A{}.text("end")},
       .result = "ok -",
       .rows_at_request = {1, 4},
       .rows = {"user: go", "assistant:  [call_probe probe {}] [call_probe_2 probe {}]",
                "tool(call_probe): rows=2 args={}", "tool(call_probe_2): rows=3 args={}",
                "assistant: end"},
       .events = {"call:probe {}", "result:probe rows=2 args={}", "call:probe {}",
                  "result:probe rows=3 args={}", "text:end", "done:-"}},
      {.name = "arguments that are not JSON reach the tool as raw, saved as streamed",
       .rounds = 5,
       .answers = {A{}.call(0, "c0", "probe", "").call(1, "c1", "probe", "plain words"),
                   A{}.text("end")},
       .result = "ok -",
       .rows_at_request = {1, 4},
       .rows = {"user: go", "assistant:  [c0 probe ] [c1 probe plain words]",
                R"(tool(c0): rows=2 args={"raw":""})",
                R"(tool(c1): rows=3 args={"raw":"plain words"})", "assistant: end"},
       .events = {R"(call:probe {"raw":""})", R"(result:probe rows=2 args={"raw":""})",
                  R"(call:probe {"raw":"plain words"})",
                  R"(result:probe rows=3 args={"raw":"plain words"})", "text:end", "done:-"}},
      {.name = "a read without a path gets the one named in the answer",
       .rounds = 5,
       .answers = {A{}.text("Reading `docs/notes.md`.").call(0, "c0", "read", "{}"),
                   A{}.text("end")},
       .result = "ok -",
       .rows_at_request = {1, 3},
       .rows = {"user: go", "assistant: Reading `docs/notes.md`. [c0 read {}]",
                R"(tool(c0): rows=2 args={"path":"docs/notes.md"})", "assistant: end"},
       .events = {"text:Reading `docs/notes.md`.", R"(call:read {"path":"docs/notes.md"})",
                  R"(result:read rows=2 args={"path":"docs/notes.md"})", "text:end", "done:-"}},
  };
}

// Session, provider and approver are replaced for each case, so nothing carries over. pending() ==
// 0 checks that the turn consumed every scripted answer.
TEST_F(TurnLoopTest, Table) {
  for (const LoopCase& c : loop_cases()) {
    SCOPED_TRACE(c.name);
    session_ = session::Session::create(workspace_);
    provider_ = std::make_shared<ScriptedProvider>();
    approver_ = std::make_shared<RecordingApprover>();
    approver_->deny = c.deny;
    std::vector<std::size_t> rows_at_request;
    // Runs as each request arrives, so the count is what the turn had saved by then.
    provider_->on_request = [&](const llm::ChatRequest&) {
      rows_at_request.push_back(rows().size());
    };
    for (const auto& a : c.answers) provider_->enqueue(a);
    auto agent = agent_with(test_tools(), c.rounds);

    EXPECT_EQ(run(*agent), c.result);
    EXPECT_EQ(rows_at_request, c.rows_at_request);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(approver_->asked(), c.asked);
    EXPECT_EQ(provider_->pending(), 0u);
    expect_saved_as_in_memory();
  }
}

TEST_F(TurnLoopTest, RequestCarriesHistoryToolsAndSettings) {
  config_.defaults.temperature = 0.7f;
  config_.defaults.max_tokens = 333;
  model_->set("model-a");
  provider_->enqueue_all(A{}.call(0, "c0", "probe", "{}"), A{}.text("end"));
  // Changing the model inside the first request's hook only shows up in the second round.
  provider_->on_request = [&](const llm::ChatRequest&) { model_->set("model-b"); };
  auto agent = agent_with(test_tools(), 5);
  ASSERT_EQ(run(*agent, "hello"), "ok -");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model cell is read at the start of every round.
  EXPECT_EQ(requests[0].model, "model-a");
  EXPECT_EQ(requests[1].model, "model-b");
  EXPECT_EQ(requests[0].temperature, 0.7f);
  EXPECT_EQ(requests[0].max_tokens, 333u);
  ASSERT_TRUE(requests[0].tools.has_value());
  std::vector<std::string> names;
  for (const auto& d : *requests[0].tools) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"probe", "read", "guarded", "fail", "soft"}));

  // The second request carries the whole history: system prompt, user prompt, the assistant's
  // call, and its tool result linked by id c0.
  const auto& second = requests[1].messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].role, llm::ChatRole::kSystem);
  EXPECT_EQ(second[0].content, "SYSTEM");
  EXPECT_EQ(second[1].content, "hello");
  ASSERT_TRUE(second[2].tool_calls.has_value());
  EXPECT_EQ((*second[2].tool_calls)[0], (llm::ToolCall{"c0", "probe", "{}"}));
  EXPECT_EQ(second[3].role, llm::ChatRole::kTool);
  EXPECT_EQ(second[3].tool_call_id, "c0");
}

// Two calls lack an id, so the synthetic-id warning appears twice. The empty-arguments warning
// appears only once for the round, although more than one call has blank or {} arguments.
TEST_F(TurnLoopTest, LogsSyntheticIdsAndEmptyArgumentsOncePerRound) {
  LogCapture log("kavro_agent=warn");
  provider_->enqueue_all(A{}.call(0, std::nullopt, "probe", " ")
                             .call(1, std::nullopt, "probe", "{}")
                             .call(2, "c2", "probe", "{}"),
                         A{}.text("end"));
  auto agent = agent_with(test_tools(), 5);
  ASSERT_EQ(run(*agent), "ok -");
  EXPECT_EQ(log.lines_with("tool call missing id; using synthetic id").size(), 2u) << log.text();
  EXPECT_EQ(log.lines_with("agent received tool_call with empty or {} arguments").size(), 1u);
}

// Each expected message must appear on some line that also names a kavro_agent::loop_ target and
// contains the listed fields; optional values print as Some(...) or None. message_count=2 is round
// one's system and user messages, and index=3 is round two's tool message.
TEST_F(TurnLoopTest, DebugEventsNameTheirFields) {
  LogCapture log("kavro_agent=debug");
  provider_->enqueue_all(A{}.text("hm").call(0, "c0", "probe", R"({"a":1})"), A{}.text("end"));
  auto agent = agent_with(test_tools(), 5);
  ASSERT_EQ(run(*agent), "ok -");
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"agent llm round start", "round=1 model=test-model provider=scripted message_count=2"},
      {"agent request message",
       "index=0 role=System tool_calls=0 content=SYSTEM tool_call_id=None"},
      {"agent request message",
       "index=3 role=Tool tool_calls=0 content=rows=2 args={\"a\":1} "
       "tool_call_id=Some(\"c0\")"},
      {"agent request tool_call", R"(id=c0 name=probe arguments={"a":1})"},
      {"agent tool_call delta",
       R"(index=0 id=Some("c0") name=Some("probe") arguments=Some("{\"a\":1}"))"},
      {"agent stream collected", "round=1 content_len=2 tool_count=1"},
      {"agent tool_call final", R"(id=c0 name=probe arguments={"a":1})"},
      {"agent tool execute", R"(name=probe args={"a":1})"},
      {"agent tool result", R"(name=probe is_error=false content=rows=2 args={"a":1})"},
      {"agent text-only response (no tool calls)", "round=2 content_preview=end"},
  };
  for (const auto& [message, fields] : expected) {
    bool found = false;
    for (const auto& line : log.lines_with(message)) {
      found = found || (line.find("kavro_agent::loop_") != std::string::npos &&
                        line.find(fields) != std::string::npos);
    }
    EXPECT_TRUE(found) << message << " " << fields << "\n" << log.text();
  }
}

// Without an event sender the turn still saves every row. The usage is round two's 1/2 alone,
// because round one reported none.
TEST_F(TurnLoopTest, AgentWithoutEventSenderRunsWholeTurn) {
  provider_->enqueue_all(A{}.text("t").call(0, "c0", "probe", "{}"), A{}.text("end").usage(1, 2));
  auto agent = agent_with(test_tools(), 5, /*with_events=*/false);
  EXPECT_EQ(run(*agent), "ok 1/2");
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: go", "assistant: t [c0 probe {}]",
                                              "tool(c0): rows=2 args={}", "assistant: end"}));
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(TurnLoopTest, EventsAfterReceiverIsGoneAreDropped) {
  // Dropping the receiver before the turn makes every event send fail, and the turn carries on
  // regardless.
  receiver_.reset();
  provider_->enqueue_all(A{}.text("t").call(0, "c0", "probe", "{}"), A{}.text("end"));
  auto agent = agent_with(test_tools(), 5);
  EXPECT_EQ(run(*agent), "ok -");
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(TurnLoopTest, FailedSavesEndTheTurnBeforeAnythingElseHappens) {
  const auto db = root() / "short-busy.db";
  // A 1 ms busy timeout lets a held write lock turn each save into a quick session error.
  auto opened = session::SessionStore::open(db, std::chrono::milliseconds(1));
  ASSERT_TRUE(opened.has_value());
  store_ = *opened;

  {  // the user message cannot be saved: no request, the message stays in memory
    // The lock is held before the turn starts, so saving the user row fails. No request is made,
    // and the message stays only in memory.
    WriteLock lock(db);
    provider_->enqueue(A{}.text("never"));
    auto agent = agent_with(test_tools(), 5);
    EXPECT_EQ(run(*agent, "first").substr(0, 15), "session error: ");
    EXPECT_EQ(provider_->requests().size(), 0u);
    ASSERT_EQ(session_.messages.size(), 1u);
    EXPECT_EQ(events(), std::vector<std::string>{});
  }

  // The assistant message of a round with calls cannot be saved: no tool runs.
  session_ = session::Session::create(workspace_);
  provider_ = std::make_shared<ScriptedProvider>();
  provider_->enqueue(A{}.call(0, "c0", "guarded", "{}"));
  std::optional<WriteLock> lock;
  // Taking the lock when the request arrives lets the user row be saved but not the assistant row
  // with the call. As a result nothing is approved, run or sent.
  provider_->on_request = [&](const llm::ChatRequest&) { lock.emplace(db); };
  auto agent = agent_with(test_tools(), 5);
  EXPECT_EQ(run(*agent).substr(0, 15), "session error: ");
  // The lock is released before rows() reads the database.
  lock.reset();
  EXPECT_EQ(approver_->asked(), std::vector<std::string>{});
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(rows(), std::vector<std::string>{"user: go"});
}

// Hooks around the turn, with real commands from the project's hooks file.
class HookTest : public TurnLoopTest {
 protected:
  // Writes the project's hooks file. The agent reads it only when it is given workspace_ as its
  // project root.
  void write_hooks(std::string_view toml) {
    testsupport::write_file(workspace_ / ".kavro" / "hooks.toml", toml);
  }
};

// A failing before_turn hook stops the turn before the session exists in the store. rows()
// therefore reports it missing, and no request is made.
TEST_F(HookTest, FailingBeforeHookEndsTurnBeforeAnythingIsSaved) {
  write_hooks("[[hooks]]\nevent = \"before_turn\"\ncommand = \"exit 3\"\n");
  provider_->enqueue(A{}.text("never"));
  auto agent = agent_with(test_tools(), 5, true, workspace_);
  EXPECT_EQ(run(*agent), "configuration error: plugin hook failed: `exit 3` (exit Some(3))");
  EXPECT_TRUE(session_.messages.empty());
  EXPECT_EQ(rows(), std::vector<std::string>{"<session not found: " + session_.id + ">"});
  EXPECT_EQ(provider_->requests().size(), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// After hooks run in file order, and the first failure stops the rest, so the touch never runs. By
// then the answer is already saved and done already sent.
TEST_F(HookTest, FailingAfterHookComesAfterTheSavedAnswerAndTurnDone) {
  write_hooks(
      "[[hooks]]\nevent = \"after_turn\"\ncommand = \"exit 4\"\n"
      "[[hooks]]\nevent = \"after_turn\"\ncommand = \"touch later-hook-ran\"\n");
  provider_->enqueue(A{}.text("answer").usage(3, 4));
  auto agent = agent_with(test_tools(), 5, true, workspace_);
  EXPECT_EQ(run(*agent), "configuration error: plugin hook failed: `exit 4` (exit Some(4))");
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: go", "assistant: answer"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"text:answer", "done:3/4"}));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "later-hook-ran"));
}

// The prompt reaches both hooks through KAVRO_PROMPT. Quotes, $HOME, backticks and the newline
// come back byte for byte, so the prompt is not spliced into the command text.
TEST_F(HookTest, BothHooksSeeThePromptInTheWorkingDirectory) {
  write_hooks(
      "[[hooks]]\nevent = \"before_turn\"\n"
      "command = \"printf '%s' \\\"$KAVRO_PROMPT\\\" > before.txt\"\n"
      "[[hooks]]\nevent = \"after_turn\"\n"
      "command = \"printf '%s' \\\"$KAVRO_PROMPT\\\" > after.txt\"\n");
  // The before hook runs ahead of the first save, the after hook once the answer is saved.
  provider_->on_request = [&](const llm::ChatRequest&) {
    EXPECT_TRUE(std::filesystem::exists(workspace_ / "before.txt"));
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "after.txt"));
  };
  provider_->enqueue(A{}.text("ok"));
  const std::string prompt = "it's \"$HOME\" `x`\nline 2";
  auto agent = agent_with(test_tools(), 5, true, workspace_);
  ASSERT_EQ(run(*agent, prompt), "ok -");
  EXPECT_EQ(testsupport::read_file(workspace_ / "before.txt"), prompt);
  EXPECT_EQ(testsupport::read_file(workspace_ / "after.txt"), prompt);
}

// Without a project root the failing hook file is ignored, and calling the after hooks directly
// succeeds.
TEST_F(HookTest, NoProjectRootMeansNoHooks) {
  write_hooks("[[hooks]]\nevent = \"before_turn\"\ncommand = \"exit 1\"\n");
  provider_->enqueue(A{}.text("ok"));
  auto agent = agent_with(test_tools(), 5);
  EXPECT_EQ(run(*agent), "ok -");
  EXPECT_TRUE(agent->run_after_turn_hooks("x").has_value());
}

TEST_F(TurnLoopTest, UnknownProviderLeavesTheCurrentOneServing) {
  auto agent = agent_with(test_tools(), 5);
  auto switched = agent->set_provider("nosuch");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().message(), "LLM error: provider nosuch is not configured");
  EXPECT_EQ(switched.error().causes(),
            std::vector<std::string>{"provider nosuch is not configured"});
  EXPECT_EQ(agent->provider_name(), "scripted");

  // A configured provider without a key fails the same way and changes nothing either.
  auto missing_key = agent->set_provider("anthropic");
  ASSERT_FALSE(missing_key.has_value());
  EXPECT_EQ(missing_key.error().kind(), AgentError::Kind::kLlm);

  // The failed switches left the scripted provider serving, so it gets the one request.
  provider_->enqueue(A{}.text("still here"));
  EXPECT_EQ(run(*agent), "ok -");
  EXPECT_EQ(provider_->requests().size(), 1u);
}

// Switches racing a reader: whatever the reader gets, the name belongs to the provider it got.
TEST_F(TurnLoopTest, ReaderNeverPairsAProviderWithAnotherName) {
  // Both providers share one openai setup and differ only in name, so a mismatch shows up only
  // through the name.
  for (const char* name : {"one", "two"}) {
    config_.providers[name] = config::ProviderConfig{.api_key = "k",
                                                     .api_key_env = std::nullopt,
                                                     .base_url = "http://127.0.0.1:9/v1",
                                                     .api_style = "openai",
                                                     .tool_format = std::nullopt};
  }
  auto agent = agent_with(test_tools(), 5);
  // The latch releases the reader and the switching loop together, so the reads overlap the
  // switches.
  std::latch start(2);
  std::atomic<bool> switching = true;
  std::atomic<int> reads = 0;
  std::vector<std::string> mismatches;
  std::jthread reader([&] {
    start.arrive_and_wait();
    // The do-while makes at least one read even if switching ends first. A mismatch would mean the
    // name and the provider came from different switches.
    do {
      const CurrentProvider current = agent->current_provider();
      if (current.provider->name() != current.name) {
        mismatches.push_back(current.name + " with " + std::string(current.provider->name()));
      }
      ++reads;
    } while (switching);
  });
  start.arrive_and_wait();
  for (int i = 0; i < 1000; ++i) {
    auto switched = agent->set_provider(i % 2 == 0 ? "one" : "two");
    EXPECT_TRUE(switched.has_value()) << switched.error().message();
  }
  switching = false;
  reader.join();
  EXPECT_EQ(mismatches, std::vector<std::string>{});
  EXPECT_GT(reads, 0);
  // The last of the 1000 switches, i = 999, is odd and selects two.
  EXPECT_EQ(agent->provider_name(), "two");
  EXPECT_EQ(agent->provider()->name(), "two");
}

// Each wrapper prefixes a fixed text naming its kind, and max_tool_rounds carries no causes.
TEST(AgentErrorText, FixedTexts) {
  EXPECT_EQ(AgentError::max_tool_rounds().message(), "max tool rounds exceeded");
  EXPECT_EQ(AgentError::stopped("provider lock poisoned").message(),
            "agent stopped: provider lock poisoned");
  EXPECT_EQ(AgentError::tool(tools::ToolError::denied()).message(),
            "tool error: tool execution denied by user");
  EXPECT_TRUE(AgentError::max_tool_rounds().causes().empty());
}

}  // namespace
}  // namespace kavro::agent::testing
