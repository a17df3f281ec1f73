// The task tool: a child agent with its own limit, registry and temporary database, run
// inside the parent's tool call; and the registry and limits an agent is built with.
#include "kavro/agent/task_tool.hpp"

#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"

namespace kavro::agent::testing {
namespace {

namespace fs = std::filesystem;
using A = ScriptedAnswer;
using namespace std::chrono_literals;

// Built-in tool names in their exact registry order. The tests compare whole vectors, so any
// reordering fails them. The parent's list is this plus task; the child's list is this alone.
const std::vector<std::string> kBuiltins = {"read", "read_skill", "write",    "edit",      "glob",
                                            "grep", "shell",      "list_dir", "definition"};

// Flattens a request's optional tool list into names, in order. An absent list gives an empty
// vector, so comparing it with a non-empty expectation fails rather than dereferencing nothing.
std::vector<std::string> tool_names(const std::optional<std::vector<llm::ToolDefinition>>& defs) {
  std::vector<std::string> names;
  if (defs) {
    for (const auto& d : *defs) names.push_back(d.name);
  }
  return names;
}

// The temporary databases go to TMPDIR, which each test points at a folder of its own.
class TaskToolTest : public AgentTest {
 protected:
  // The outer TMPDIR is saved before it is redirected, so TearDown can put it back. The folder
  // lives under root(), so everything temp_files() sees was made by this test.
  void SetUp() override {
    AgentTest::SetUp();
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    set_env("TMPDIR", tmp_.string());
  }
  // Puts back the saved TMPDIR, or removes it if there was none, before the base fixture tears
  // down.
  void TearDown() override {
    if (saved_tmpdir_) {
      set_env("TMPDIR", *saved_tmpdir_);
    } else {
      unset_env("TMPDIR");
    }
    AgentTest::TearDown();
  }

  // Directory order is unspecified, so callers only check this list for emptiness or pass it to
  // one_database, which ignores order.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }

  // The round limit is written into config_ before loaded(), so the agent is built with it. The
  // default of 25 is the parent limit most tests use.
  std::shared_ptr<Agent> parent(std::uint32_t rounds = 25) {
    config_.agent.max_tool_rounds_per_turn = rounds;
    auto cfg = loaded();
    return Agent::create(cfg, model_, provider_, "scripted", context(cfg), nullptr);
  }

  // Runs one turn with an empty stop token and reduces the result to "ok" or the error's message;
  // usage is ignored here.
  std::string run(const Agent& agent, std::string_view prompt = "go") {
    auto r = agent.run_turn(session_, *store_, prompt, {}, sender_);
    return r ? "ok" : r.error().message();
  }

  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
};

// One SQLite database in the temporary folder, with or without its -wal and -shm files.
bool one_database(const std::vector<std::string>& files) {
  // Each name must start with kavro-task-. Cutting after ".db" maps a.db, a.db-wal and a.db-shm to
  // the same stem a.db, so one database gives one stem. An empty folder gives no stems and so
  // returns false.
  std::set<std::string> stems;
  for (const auto& f : files) {
    if (!f.starts_with("kavro-task-")) return false;
    stems.insert(f.substr(0, f.find(".db") + 3));
  }
  return stems.size() == 1;
}

// The child limit is half the parent's, rounded down, then held between 3 and 12. For example, 25
// gives 12 by the cap, 9 gives 4, and 7 gives 3 by the floor. Both 0 and 1 give 3, and the largest
// uint32 gives 12.
TEST(ChildRoundLimit, HalfBetweenThreeAndTwelve) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {25, 12}, {7, 3}, {0, 3}, {40, 12}, {9, 4}, {10, 5}, {6, 3}, {1, 3}, {4294967295u, 12}};
  for (const auto& [rounds, limit] : cases) EXPECT_EQ(child_round_limit(rounds), limit) << rounds;
}

// The parent keeps the configured limit unchanged, even 0. Its registry is the built-ins followed
// by task, whatever the limit.
TEST_F(TaskToolTest, RegistryIsBuiltinsThenTaskAndLimitIsUnhalved) {
  for (const std::uint32_t rounds : {25u, 7u, 0u}) {
    auto agent = parent(rounds);
    EXPECT_EQ(agent->max_tool_rounds(), rounds);
    std::vector<std::string> names;
    for (const auto& d : agent->tools().definitions()) names.push_back(d.name);
    auto expected = kBuiltins;
    expected.push_back("task");
    EXPECT_EQ(names, expected);
  }
  auto agent = parent();
  const tools::Tool* task = agent->tools().get("task");
  ASSERT_NE(task, nullptr);
  // The task call itself is not put to the approver; the child's own tool calls are, as the next
  // test shows.
  EXPECT_FALSE(task->requires_approval());
  EXPECT_EQ(task->description(),
            "Delegate a focused sub-task to a child agent with read/search tools (no nested "
            "task).");
  // Keys come out sorted, and only prompt is required; description is optional.
  EXPECT_EQ(support::json_dump(task->parameters()),
            R"({"properties":{"description":{"description":"Short label for logging","type":)"
            R"("string"},"prompt":{"description":"Detailed instructions for the sub-agent",)"
            R"("type":"string"}},"required":["prompt"],"type":"object"})");
}

// The child draws from the same scripted queue. The four answers therefore go in turn to parent
// round one, child round one, child round two and parent round two.
TEST_F(TaskToolTest, ChildRunsAWholeTurnWithItsOwnToolsAndApprovals) {
  auto agent = parent();
  std::vector<std::vector<std::string>> temp_at_request;
  // Snapshots the temporary folder at every request. Index 1 is taken while the child runs;
  // indices 0 and 3 are taken while only the parent does.
  provider_->on_request = [&](const llm::ChatRequest&) { temp_at_request.push_back(temp_files()); };
  provider_->enqueue_all(
      A{}.text("delegating").call(0, "t1", "task", R"({"prompt":"sub","description":"label"})"),
      A{}.text("child writes").call(0, "w1", "write", R"({"path":"c.txt","content":"hi"})"),
      A{}.text("child done").usage(50, 50), A{}.text("ok").usage(1, 1));

  ASSERT_EQ(run(*agent), "ok");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 4u);
  auto with_task = kBuiltins;
  with_task.push_back("task");
  EXPECT_EQ(tool_names(requests[0].tools), with_task);
  EXPECT_EQ(tool_names(requests[1].tools), kBuiltins);  // the child cannot nest
  ASSERT_EQ(requests[1].messages.size(), 2u);
  // The child starts from the parent's system prompt and the task's prompt alone, with none of the
  // parent's history.
  EXPECT_EQ(requests[1].messages[0].content, agent->system_prompt());
  EXPECT_EQ(requests[1].messages[1].content, "sub");
  // A temporary database (with its WAL files) while the child runs; none before or after.
  EXPECT_EQ(temp_at_request[0].size(), 0u);
  EXPECT_TRUE(one_database(temp_at_request[1]));
  EXPECT_EQ(temp_at_request[3].size(), 0u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // The child's write still goes to the parent's approver, which sees the arguments with sorted
  // keys. The file lands in the shared workspace.
  EXPECT_EQ(approver_->asked(),
            std::vector<std::string>{R"(write {"content":"hi","path":"c.txt"})"});
  EXPECT_EQ(testsupport::read_file(workspace_ / "c.txt"), "hi");
  // The session holds only the parent's messages. The child's final text becomes the tool result
  // of the task call.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "user: go",
                        R"(assistant: delegating [t1 task {"prompt":"sub","description":"label"}])",
                        "tool(t1): child done", "assistant: ok"}));
  // Nothing of the child reaches the interface, and its usage is not the parent's.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "text:delegating", R"(call:task {"description":"label","prompt":"sub"})",
                          "result:task child done", "text:ok", "done:1/1"}));
}

// Every case expects child.size() + 2 requests: the parent's task call, the child's answers and
// the parent's closing "end". Invalid arguments never start a child. In every case a failure
// becomes a tool message and the turn still ends ok. With parent limit 7 the child gets 3 rounds;
// three list_dir rounds use them up, so the child fails with the round error.
TEST_F(TaskToolTest, ResultTexts) {
  struct Case {
    std::string name;
    std::uint32_t parent_rounds;
    std::string args;
    std::vector<ScriptedAnswer> child;
    std::string result;  // the parent's tool message
  };
  const std::vector<Case> cases = {
      {"an empty final answer is an empty result", 25, R"({"prompt":"sub"})", {A{}}, ""},
      {"an empty prompt runs the child", 25, R"({"prompt":""})", {A{}.text("fine")}, "fine"},
      {"the child's limit is half the parent's, at least 3",
       7,
       R"({"prompt":"sub"})",
       {A{}.call(0, "a", "list_dir", "{}"), A{}.call(0, "b", "list_dir", "{}"),
        A{}.call(0, "c", "list_dir", "{}")},
       "tool task failed: max tool rounds exceeded"},
      {"a failing child model",
       25,
       R"({"prompt":"sub"})",
       {A{.request_error = llm::LlmError::api(503, "busy")}},
       "tool task failed: LLM error: API error (503): busy"},
      {"missing prompt", 25, R"({"description":"d"})", {}, "invalid arguments: missing prompt"},
      {"a number as prompt", 25, R"({"prompt":3})", {}, "invalid arguments: missing prompt"},
      {"arguments that are not an object",
       25,
       R"(["sub"])",
       {},
       "invalid arguments: missing prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // parent() reads provider_, so the session and provider are replaced before each agent is
    // built.
    session_ = session::Session::create(workspace_);
    provider_ = std::make_shared<ScriptedProvider>();
    auto agent = parent(c.parent_rounds);
    provider_->enqueue(A{}.call(0, "t1", "task", c.args));
    for (const auto& a : c.child) provider_->enqueue(a);
    provider_->enqueue(A{}.text("end"));

    ASSERT_EQ(run(*agent), "ok");
    EXPECT_EQ(provider_->requests().size(), c.child.size() + 2);
    EXPECT_EQ(rows().at(2), "tool(t1): " + c.result);
    // The temporary database is gone after every case, failures included.
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    (void)events();
  }

  // A temporary folder that is gone is an I/O failure of the call, not of the turn.
  set_env("TMPDIR", (root() / "gone").string());
  // A missing folder fails only the task call; the parent's next round still runs. Only the
  // message prefix is checked.
  session_ = session::Session::create(workspace_);
  provider_ = std::make_shared<ScriptedProvider>();
  auto agent = parent();
  provider_->enqueue_all(A{}.call(0, "t1", "task", R"({"prompt":"sub"})"), A{}.text("end"));
  ASSERT_EQ(run(*agent), "ok");
  EXPECT_EQ(provider_->requests().size(), 2u);
  EXPECT_TRUE(rows().at(2).starts_with("tool(t1): IO error: ")) << rows().at(2);
}

// The child's first answer blocks until the test cancels, so the database can be seen mid-run and
// then seen gone. Cancelling during the child cancels the parent's turn: no tool row is saved for
// t1 and no result event is sent.
TEST_F(TaskToolTest, CancelledChildRemovesItsDatabase) {
  auto agent = parent();
  auto reached = std::make_shared<Signal>();
  provider_->enqueue_all(A{}.call(0, "t1", "task", R"({"prompt":"sub"})"),
                         A{}.text("child starts").block(reached));
  std::promise<std::string> promise;
  auto result = promise.get_future();
  // The jthread hands its stop token to run_turn, so request_stop below is the cancellation the
  // turn sees.
  std::jthread turn([&](std::stop_token stop) {
    auto r = agent->run_turn(session_, *store_, "go", stop, sender_);
    promise.set_value(r ? "ok" : r.error().message());
  });
  ASSERT_TRUE(reached->wait_for(10s));
  EXPECT_TRUE(one_database(temp_files()));
  turn.request_stop();
  // A bounded wait makes a hung cancellation fail the test instead of blocking it.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  turn.join();
  EXPECT_EQ(result.get(), "turn cancelled");
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"user: go", R"(assistant:  [t1 task {"prompt":"sub"}])"}));
  EXPECT_EQ(events(), std::vector<std::string>{R"(call:task {"prompt":"sub"})"});
}

// Builds one SSE data event carrying a single choice with the given delta, ended by the blank line
// that closes an SSE event.
std::string openai_chunk(const nlohmann::json& delta) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", delta}}}}}.dump() + "\n\n";
}

// After a switch to the HTTP provider and to model m2, the parent's two rounds go to the server.
// The child's single request still goes to the scripted start-up provider, yet it names m2.
TEST_F(TaskToolTest, ChildKeepsStartUpProviderButFollowsTheModel) {
  testsupport::NoProxy no_proxy;
  testsupport::HttpTestServer server;
  config_.providers["remote"] = config::ProviderConfig{.api_key = "k",
                                                       .api_key_env = std::nullopt,
                                                       .base_url = server.base_url() + "/v1",
                                                       .api_style = "openai",
                                                       .tool_format = std::nullopt};
  auto agent = parent();
  ASSERT_TRUE(agent->set_provider("remote").has_value());
  EXPECT_EQ(agent->provider_name(), "remote");
  model_->set("m2");

  server.enqueue(testsupport::HttpTestResponse::sse(
      {openai_chunk({{"tool_calls",
                      {{{"index", 0},
                        {"id", "t1"},
                        {"type", "function"},
                        {"function", {{"name", "task"}, {"arguments", R"({"prompt":"sub"})"}}}}}}}),
       "data: [DONE]\n\n"}));
  server.enqueue(testsupport::HttpTestResponse::sse(
      {openai_chunk({{"content", "parent done"}}), "data: [DONE]\n\n"}));
  // The only scripted answer is the child's final text, which becomes the task call's result.
  provider_->enqueue(A{}.text("from the start-up provider"));

  ASSERT_EQ(run(*agent), "ok");
  const auto http = server.requests();
  ASSERT_EQ(http.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(http[0].body)["model"], "m2");
  const auto child = provider_->requests();
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(child[0].model, "m2");
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "user: go", R"(assistant:  [t1 task {"prompt":"sub"}])",
                        "tool(t1): from the start-up provider", "assistant: parent done"}));
}

}  // namespace
}  // namespace kavro::agent::testing
