// A process killed at any moment of a multi-round turn (streaming, running a tool, saving)
// must leave a database that is sound, holds every message the turn had saved, and gives a
// well-formed request when the session is continued. A child process runs turn after turn
// against a loopback model service and is killed with SIGKILL at random points, many times.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "agent_fixture.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"

namespace kavro::agent::testing {
namespace {

using json = nlohmann::json;
using testsupport::HttpTestResponse;
using testsupport::HttpTestServer;

std::string data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Round `n` of the model: a write of its own file, or (every fifth) the final answer.
HttpTestResponse model_round(int n) {
  if (n % 5 == 4) {
    return HttpTestResponse::sse(
        {data({{"choices", {{{"delta", {{"content", "done " + std::to_string(n)}}}}}}}),
         "data: [DONE]\n\n"});
  }
  const json args = {{"path", "f" + std::to_string(n % 7) + ".txt"},
                     {"content", std::string(200, static_cast<char>('a' + n % 26))}};
  return HttpTestResponse::sse(
      {data({{"choices", {{{"delta", {{"content", "writing " + std::to_string(n)}}}}}}}),
       data({{"choices",
              {{{"delta",
                 {{"tool_calls",
                   {{{"index", 0},
                     {"id", "call_" + std::to_string(n)},
                     {"type", "function"},
                     {"function", {{"name", "write"}, {"arguments", args.dump()}}}}}}}}}}}}),
       "data: [DONE]\n\n"});
}

// One line per chat message, for comparing a request with what the store holds.
std::string line_of(std::string_view role, const std::optional<std::string>& content,
                    const std::optional<std::string>& call_id,
                    const std::vector<std::string>& ids) {
  std::string s(role);
  s += "|" + content.value_or("") + "|" + call_id.value_or("-") + "|";
  for (const auto& id : ids) s += id + ",";
  return s;
}

std::vector<std::string> request_lines(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    std::vector<std::string> ids;
    if (m.contains("tool_calls")) {
      for (const auto& c : m["tool_calls"]) ids.push_back(c.at("id").get<std::string>());
    }
    const auto content = m.contains("content") && m["content"].is_string()
                             ? std::optional<std::string>(m["content"].get<std::string>())
                             : std::nullopt;
    const auto call_id = m.contains("tool_call_id")
                             ? std::optional<std::string>(m["tool_call_id"].get<std::string>())
                             : std::nullopt;
    out.push_back(line_of(m.at("role").get<std::string>(), content, call_id, ids));
  }
  return out;
}

std::vector<std::string> session_lines(const session::Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.to_chat_messages("SYSTEM")) {
    std::vector<std::string> ids;
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls) ids.push_back(c.id);
    }
    const std::string_view role = m.role == llm::ChatRole::kSystem      ? "system"
                                  : m.role == llm::ChatRole::kUser      ? "user"
                                  : m.role == llm::ChatRole::kAssistant ? "assistant"
                                                                        : "tool";
    out.push_back(line_of(role, m.content, m.tool_call_id, ids));
  }
  return out;
}

// Every call of an assistant message is answered by the tool messages right after it, no id
// repeats, and no tool message answers nothing.
void expect_well_formed(const json& body) {
  const auto& messages = body.at("messages");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.at("role") == "tool") {
      ADD_FAILURE() << "tool message " << i << " answers no call: " << m.dump();
      continue;
    }
    if (m.at("role") != "assistant" || !m.contains("tool_calls")) continue;
    std::set<std::string> open;
    for (const auto& c : m["tool_calls"]) {
      const std::string id = c.at("id").get<std::string>();
      EXPECT_TRUE(seen.insert(id).second) << "repeated call id " << id;
      EXPECT_TRUE(json::accept(c.at("function").at("arguments").get<std::string>()));
      open.insert(id);
    }
    while (i + 1 < messages.size() && messages[i + 1].at("role") == "tool") {
      ++i;
      EXPECT_EQ(open.erase(messages[i].at("tool_call_id").get<std::string>()), 1u)
          << messages[i].dump();
    }
    EXPECT_TRUE(open.empty()) << "unanswered calls after message " << i;
  }
}

class KillTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config_.providers["local"] = config::ProviderConfig{.api_key = "k",
                                                        .api_key_env = std::nullopt,
                                                        .base_url = server_.base_url() + "/v1",
                                                        .api_style = "openai",
                                                        .tool_format = std::nullopt};
    db_ = root() / "data" / "sessions.db";
  }

  // The agent as the front end builds it: built-in tools, auto-approval.
  std::shared_ptr<Agent> front_end_agent() {
    auto cfg = loaded();
    auto provider = llm::create_provider_named(cfg->config, "local");
    if (!provider) return nullptr;
    return Agent::create(cfg, model_, *provider, "local",
                         context(cfg, std::make_shared<tools::AutoApprover>()), nullptr);
  }

  // Continues the newest session (or starts one) and runs turns until killed.
  [[noreturn]] void child_turns() {
    auto store = session::SessionStore::open(db_);
    if (!store) _exit(2);
    auto latest = (*store)->latest();
    if (!latest) _exit(3);
    session::Session s = *latest ? std::move(**latest) : session::Session::create(workspace_);
    auto agent = front_end_agent();
    if (!agent) _exit(4);
    for (int turn = 0;; ++turn) {
      (void)agent->run_turn(s, **store, "turn " + std::to_string(turn));
    }
  }

  testsupport::NoProxy no_proxy_;
  HttpTestServer server_;
  std::filesystem::path db_;
};

TEST_F(KillTest, KilledTurnsLeaveASoundDatabaseAndAWellFormedNextRequest) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int next_round = 0;
  for (int kill_no = 0; kill_no < 30; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no));
    for (int i = 0; i < 12; ++i) server_.enqueue(model_round(next_round++));
    const std::size_t before = server_.requests().size();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_turns();

    // Let a random number of rounds begin, then a random while more (a spin, so only where
    // the kill lands depends on it): streaming, a tool, a save, or between them.
    const std::size_t rounds = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.requests().size() < before + rounds &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
      sqlite3_finalize(stmt);
      sqlite3_close(raw);
    }

    // A request goes out only after everything before it was saved: what the last one
    // carried is all in the database, in the same order.
    const auto requests = server_.requests();
    if (requests.size() == before) continue;
    auto store = session::SessionStore::open(db_);
    ASSERT_TRUE(store.has_value());
    auto stored = (*store)->latest();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    const auto sent = request_lines(json::parse(requests.back().body));
    const auto held = session_lines(**stored);
    ASSERT_GE(held.size(), sent.size());
    for (std::size_t i = 1; i < sent.size(); ++i) {  // after the system prompt
      ASSERT_EQ(sent[i], held[i]) << "message " << i;
    }
  }

  // What -c does: the newest session, one more turn.
  auto store = session::SessionStore::open(db_);
  ASSERT_TRUE(store.has_value());
  auto latest = (*store)->latest();
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  session::Session s = std::move(**latest);
  // Rounds queued for the killed children come first; an answer ends the turn at the latest.
  server_.enqueue(model_round(4));
  const std::size_t before = server_.requests().size();
  auto turn = front_end_agent()->run_turn(s, **store, "after the kills");
  ASSERT_TRUE(turn.has_value()) << turn.error().message();
  const auto requests = server_.requests();
  ASSERT_GT(requests.size(), before);
  const json body = json::parse(requests[before].body);
  expect_well_formed(body);
  EXPECT_EQ(body["messages"].back()["content"], "after the kills");
}

}  // namespace
}  // namespace kavro::agent::testing
