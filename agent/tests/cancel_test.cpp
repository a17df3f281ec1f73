// Stopping a running turn: at every kind of wait the turn unwinds at once with the one
// cancelled outcome, leaves what it saved before, and keeps a call that finished anyway.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/unique_fd.hpp"

namespace kavro::agent::testing {
namespace {

using A = ScriptedAnswer;
using namespace std::chrono_literals;

// Generous: every wait below ends as soon as the stop is seen; this only turns a hang into a
// failure.
constexpr auto kDeadline = 10s;

class CancelTest : public AgentTest {
 protected:
  // Runs the turn on its own thread; the result text arrives through the future.
  void start(std::shared_ptr<Agent> agent) {
    result_ = promise_.get_future();
    thread_ = std::jthread([this, agent](std::stop_token stop) {
      auto r = agent->run_turn(session_, *store_, "go", stop, turn_sender());
      promise_.set_value(r ? "ok" : r.error().message());
    });
  }
  // Stops the turn and waits (up to the deadline) for it to return.
  std::string stop() {
    thread_.request_stop();
    if (result_.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "turn did not return after the stop";
      std::abort();  // the thread still uses this fixture
    }
    thread_.join();
    return result_.get();
  }

  tools::ToolRegistry probe_registry() {
    tools::ToolRegistry r;
    r.register_tool(
        std::make_unique<FakeTool>("probe", false, [](const nlohmann::json&, std::stop_token) {
          return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"p", false});
        }));
    return r;
  }

  std::promise<std::string> promise_;
  std::future<std::string> result_;
  std::jthread thread_;
};

TEST_F(CancelTest, StopWhileWaitingForTheModel) {
  struct Case {
    std::string name;
    std::function<std::vector<ScriptedAnswer>(std::shared_ptr<Signal>)> answers;
    std::size_t prefill;  // messages already in the session, enough to need compaction
    std::vector<std::string> rows;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"before the response head",
       [](auto reached) {
         return std::vector{A{.block_request = A::Block{reached, {}}}};
       },
       0,
       {"user: go"},
       {}},
      {"in the middle of the stream",
       [](auto reached) {
         return std::vector{A{}.text("part").call(0, "c0", "probe", "{}").block(reached)};
       },
       0,
       {"user: go"},
       {"text:part"}},
      {"in the second round",
       [](auto reached) {
         return std::vector{A{}.call(0, "c0", "probe", "{}"), A{}.text("x").block(reached)};
       },
       0,
       {"user: go", "assistant:  [c0 probe {}]", "tool(c0): p"},
       {"call:probe {}", "result:probe p", "text:x"}},
      {"while compaction waits for its summary",
       [](auto reached) { return std::vector{A{}.text("half a summ").block(reached)}; },
       3,
       {"user: " + std::string(400, 'x'), "assistant: " + std::string(400, 'x'),
        "user: " + std::string(400, 'x'), "user: go"},
       {}},
  };
  config_.agent.compaction_keep_messages = 2;
  config_.agent.context_window_tokens = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = session::Session::create(workspace_);
    for (std::size_t i = 0; i < c.prefill; ++i) {
      session_.push_message(i % 2 ? session::Role::kAssistant : session::Role::kUser,
                            std::string(400, 'x'));
    }
    const session::Session before = session_;
    provider_ = std::make_shared<ScriptedProvider>();
    auto reached = std::make_shared<Signal>();
    for (auto& a : c.answers(reached)) provider_->enqueue(std::move(a));
    promise_ = {};
    start(agent_with(probe_registry(), 25));
    ASSERT_TRUE(reached->wait_for(kDeadline));

    EXPECT_EQ(stop(), "turn cancelled");
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(events(), c.events);
    expect_saved_as_in_memory();
    if (c.prefill > 0) {  // compaction stopped: the session is as it was
      ASSERT_EQ(session_.messages.size(), before.messages.size() + 1);
      EXPECT_TRUE(
          std::equal(before.messages.begin(), before.messages.end(), session_.messages.begin()));
    }
  }
}

TEST_F(CancelTest, StopWhileWaitingForApproval) {
  tools::ApprovalGate gate;
  auto cfg = loaded();
  provider_->enqueue(A{}.call(0, "c0", "write", R"({"path":"out.txt","content":"x"})")
                         .call(1, "c1", "probe", "{}"));
  start(agent_with(tools::ToolRegistry::with_builtins(*cfg), 25, true, std::nullopt,
                   std::make_shared<tools::GateApprover>(gate)));
  auto call = receiver_->recv_for(kDeadline);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(event_text(*call), R"(call:write {"content":"x","path":"out.txt"})");
  // Make sure the turn is parked in the approval wait, not before it.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!gate.peek_pending() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(gate.peek_pending().has_value());

  EXPECT_EQ(stop(), "turn cancelled");
  EXPECT_EQ(
      rows(),
      (std::vector<std::string>{
          "user: go", R"(assistant:  [c0 write {"path":"out.txt","content":"x"}] [c1 probe {}])"}));
  EXPECT_EQ(events(), std::vector<std::string>{});
  // Nobody is listening any more: a late answer reaches no one and writes nothing.
  EXPECT_FALSE(gate.respond(true));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "out.txt"));
  expect_saved_as_in_memory();

  // The next turn answers both unanswered calls, so strict endpoints accept the history.
  provider_->enqueue(A{}.text("ok"));
  auto next = agent_with({}, 25)->run_turn(session_, *store_, "again", {}, turn_sender());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  const auto sent = provider_->requests().back().messages;
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(sent[i].role, llm::ChatRole::kTool);
    EXPECT_EQ(sent[i].tool_call_id, i == 3 ? "c0" : "c1");
    EXPECT_EQ(sent[i].content, std::string(session::kInterruptedToolResult));
  }
  EXPECT_EQ(sent[5].content, "again");
}

// Approves, and asks for a stop while doing so: the stop arrives while the approved call runs.
class StopWhileApproving final : public tools::Approver {
 public:
  explicit StopWhileApproving(std::stop_source source) : source_(std::move(source)) {}
  bool approve(std::string, nlohmann::json, std::stop_token) override {
    source_.request_stop();
    return true;
  }

 private:
  std::stop_source source_;
};

TEST_F(CancelTest, AWriteThatFinishedDespiteTheStopIsSavedAndShown) {
  std::stop_source source;
  auto cfg = loaded();
  provider_->enqueue(A{}.call(0, "c0", "write", R"({"path":"out.txt","content":"kept"})")
                         .call(1, "c1", "probe", "{}"));
  tools::ToolRegistry registry = tools::ToolRegistry::with_builtins(*cfg);
  bool probe_ran = false;
  registry.register_tool(
      std::make_unique<FakeTool>("probe", false, [&](const nlohmann::json&, std::stop_token) {
        probe_ran = true;
        return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"p", false});
      }));
  auto agent = agent_with(std::move(registry), 25, true, std::nullopt,
                          std::make_shared<StopWhileApproving>(source));

  auto r = agent->run_turn(session_, *store_, "go", source.get_token(), turn_sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(probe_ran) << "nothing starts after the stop";

  // The file changed, and the stored result and the shown one say so.
  EXPECT_EQ(testsupport::read_file(workspace_ / "out.txt"), "kept");
  const std::string result = "Wrote 4 bytes to out.txt";
  EXPECT_EQ(
      rows(),
      (std::vector<std::string>{
          "user: go", R"(assistant:  [c0 write {"path":"out.txt","content":"kept"}] [c1 probe {}])",
          "tool(c0): " + result}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(call:write {"content":"kept","path":"out.txt"})",
                                                "result:write " + result}));
  expect_saved_as_in_memory();

  // The next request tells the model what the write did; only the call that never ran is
  // reported as interrupted.
  provider_->enqueue(A{}.text("ok"));
  ASSERT_TRUE(agent_with({}, 25)->run_turn(session_, *store_, "again").has_value());
  const auto sent = provider_->requests().back().messages;
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].tool_call_id, "c0");
  EXPECT_EQ(sent[3].content, result);
  EXPECT_EQ(sent[4].tool_call_id, "c1");
  EXPECT_EQ(sent[4].content, std::string(session::kInterruptedToolResult));
}

TEST_F(CancelTest, StopWhileAShellCommandRunsUnwindsAtOnceAndLeavesItRunning) {
  const auto fifo = root() / "started.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without waiting for a writer; the first poll wakes when the command writes its pid.
  support::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  auto cfg = loaded();
  const std::string command = fmt::format("echo $$ > '{}'; exec sleep 30", fifo.string());
  provider_->enqueue(A{}.call(0, "c0", "shell", nlohmann::json{{"command", command}}.dump()));
  start(agent_with(tools::ToolRegistry::with_builtins(*cfg), 25, true, std::nullopt,
                   std::make_shared<tools::AutoApprover>()));

  pollfd p{reader.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, std::chrono::milliseconds(kDeadline).count()), 1);
  char buf[32] = {};
  ASSERT_GT(::read(reader.get(), buf, sizeof buf - 1), 0);
  const pid_t pid = std::atoi(buf);
  ASSERT_GT(pid, 1);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), "turn cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(::kill(pid, 0), 0) << "the command keeps running";
  ::kill(pid, SIGKILL);  // ours to clean up; the shell tool's waiter reaps it

  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "user: go", "assistant:  [c0 shell " +
                                        nlohmann::json{{"command", command}}.dump() + "]"}));
  EXPECT_EQ(events(),
            std::vector<std::string>{"call:shell " + support::json_dump({{"command", command}})});
  expect_saved_as_in_memory();
}

TEST_F(CancelTest, AShellCommandThatExitedBeforeTheStopIsSavedAndShown) {
  std::stop_source source;
  // The stop arrives after the command has exited and before its output is collected.
  support::set_collect_output_hook([&](pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    source.request_stop();
  });
  const support::ScopeExit unhook([] { support::set_collect_output_hook({}); });
  auto cfg = loaded();
  const std::string args = R"({"command":"echo done"})";
  provider_->enqueue(A{}.call(0, "c0", "shell", args).call(1, "c1", "probe", "{}"));
  tools::ToolRegistry registry = tools::ToolRegistry::with_builtins(*cfg);
  bool probe_ran = false;
  registry.register_tool(
      std::make_unique<FakeTool>("probe", false, [&](const nlohmann::json&, std::stop_token) {
        probe_ran = true;
        return std::expected<tools::ToolOutput, tools::ToolError>(tools::ToolOutput{"p", false});
      }));
  auto agent = agent_with(std::move(registry), 25, true, std::nullopt,
                          std::make_shared<tools::AutoApprover>());

  auto r = agent->run_turn(session_, *store_, "go", source.get_token(), turn_sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(probe_ran) << "nothing starts after the stop";
  const std::string result = "exit_code: 0\nstdout:\ndone\n";
  EXPECT_EQ(rows(), (std::vector<std::string>{"user: go",
                                              "assistant:  [c0 shell " + args + "] [c1 probe {}]",
                                              "tool(c0): " + result}));
  EXPECT_EQ(events(), (std::vector<std::string>{"call:shell " + args, "result:shell " + result}));
  expect_saved_as_in_memory();
}

// A stop that came before the turn began (an interface whose turn thread starts late) leaves no
// prompt in the session or the store and asks the model nothing.
TEST_F(CancelTest, TurnStoppedBeforeItBeganLeavesNoTrace) {
  std::stop_source source;
  source.request_stop();
  provider_->enqueue(A{}.text("never").done());
  auto agent = agent_with({}, 4);
  auto r = agent->run_turn(session_, *store_, "go", source.get_token(), turn_sender());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
  EXPECT_TRUE(session_.messages.empty());
  EXPECT_FALSE(store_->load(session_.id).has_value()) << "the session was stored";
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(CancelTest, StopDuringBeforeHookSavesNothing) {
  const auto fifo = root() / "hook.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  support::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  testsupport::write_file(
      workspace_ / ".kavro" / "hooks.toml",
      fmt::format(
          "[[hooks]]\nevent = \"before_turn\"\ncommand = \"echo $$ > '{}'; exec sleep 30\"\n",
          fifo.string()));
  start(agent_with(probe_registry(), 25, true, workspace_));
  pollfd p{reader.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, std::chrono::milliseconds(kDeadline).count()), 1);
  char buf[32] = {};
  ASSERT_GT(::read(reader.get(), buf, sizeof buf - 1), 0);
  const pid_t pid = std::atoi(buf);

  EXPECT_EQ(stop(), "turn cancelled");
  if (pid > 1) ::kill(pid, SIGKILL);
  EXPECT_TRUE(session_.messages.empty());
  EXPECT_EQ(provider_->requests().size(), 0u);
}

}  // namespace
}  // namespace kavro::agent::testing
