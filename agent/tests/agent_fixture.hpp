// The world a turn runs in, for the agent's tests: a temporary HOME and workspace, a real
// session store in a temporary folder, a scripted provider, an approver that records what it
// was asked, an event channel, and small tools whose behaviour each test chooses. Rows and
// events are rendered as short texts so a case can list what it expects.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kavro/agent/agent.hpp"
#include "kavro/config/config.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/log.hpp"
#include "kavro/testsupport/log_capture.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/approval.hpp"
#include "scripted_provider.hpp"

namespace kavro::agent::testing {

// Approves every call except those whose tool name is in `deny`; remembers what it was asked.
class RecordingApprover final : public tools::Approver {
 public:
  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(tool_name + " " + support::json_dump(arguments));
    return !deny.contains(tool_name);
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::set<std::string> deny;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A tool whose behaviour is a function of the test.
class FakeTool final : public tools::Tool {
 public:
  using Fn = std::function<std::expected<tools::ToolOutput, tools::ToolError>(const nlohmann::json&,
                                                                              std::stop_token)>;
  FakeTool(std::string name, bool requires_approval, Fn fn)
      : name_(std::move(name)), requires_approval_(requires_approval), fn_(std::move(fn)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  nlohmann::json parameters() const override { return {{"type", "object"}}; }
  bool requires_approval() const override { return requires_approval_; }
  std::expected<tools::ToolOutput, tools::ToolError> execute(const nlohmann::json& args,
                                                             const tools::ToolContext&,
                                                             std::stop_token stop) const override {
    return fn_(args, stop);
  }

 private:
  std::string name_;
  bool requires_approval_;
  Fn fn_;
};

using testsupport::LogCapture;

// A second connection that holds the write lock makes every save of the store fail.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string row_text(const session::Message& m) {
  std::string s;
  switch (m.role) {
    case session::Role::kSystem:
      return "system: " + m.content.text;
    case session::Role::kUser:
      return "user: " + m.content.text;
    case session::Role::kTool:
      return "tool(" + m.tool_call_id.value_or("-") + "): " + m.content.text;
    case session::Role::kAssistant:
      s = "assistant: " + m.content.text;
      if (m.tool_calls) {
        for (const auto& c : *m.tool_calls)
          s += " [" + c.id + " " + c.name + " " + c.arguments + "]";
      }
      return s;
  }
  return s;
}

inline std::string event_text(const AgentEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AgentEvent::TextDelta>) {
          return "text:" + v.text;
        } else if constexpr (std::is_same_v<T, AgentEvent::ToolCall>) {
          return "call:" + v.name + " " + support::json_dump(v.arguments);
        } else if constexpr (std::is_same_v<T, AgentEvent::ToolResult>) {
          return "result:" + v.name + (v.is_error ? "! " : " ") + v.output;
        } else if constexpr (std::is_same_v<T, AgentEvent::TurnDone>) {
          return v.usage ? fmt::format("done:{}/{}", v.usage->input_tokens, v.usage->output_tokens)
                         : std::string("done:-");
        } else {
          return "error:" + v.text;
        }
      },
      e.value);
}

inline std::string usage_text(const std::optional<llm::TokenUsage>& u) {
  return u ? fmt::format("{}/{}", u->input_tokens, u->output_tokens) : std::string("-");
}

class AgentTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    LogCapture::silence();
    workspace_ = root() / "ws";
    std::filesystem::create_directories(workspace_);
    config_ = config::Config::make_default();
    config_.defaults.language = "en-US";
    auto opened = session::SessionStore::open(root() / "data" / "sessions.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    session_ = session::Session::create(workspace_);
    auto [tx, rx] = support::make_channel<AgentEvent>();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  void TearDown() override {
    LogCapture::silence();
    TempEnvTest::TearDown();
  }

  // The loaded configuration as the agent sees it; `project_root` makes hooks and project
  // instructions apply.
  std::shared_ptr<const config::LoadedConfig> loaded(
      std::optional<std::filesystem::path> project_root = std::nullopt) const {
    auto l = std::make_shared<config::LoadedConfig>();
    l->config = config_;
    l->cwd = workspace_;
    l->project_root = project_root;
    if (project_root) l->project_config_path = *project_root / ".kavro" / "config.toml";
    return l;
  }

  tools::ToolContext context(std::shared_ptr<const config::LoadedConfig> cfg,
                             std::shared_ptr<tools::Approver> approver = nullptr) const {
    if (!approver) approver = approver_;
    return {workspace_, std::move(cfg), std::move(approver)};
  }

  // An agent over `registry` and the scripted provider, built the way the task tool builds
  // its child (so tests choose the tools). Without `with_events` its turns get no sender.
  std::shared_ptr<Agent> agent_with(tools::ToolRegistry registry, std::uint32_t rounds,
                                    bool with_events = true,
                                    std::optional<std::filesystem::path> project_root = {},
                                    std::shared_ptr<tools::Approver> approver = nullptr) {
    auto cfg = loaded(project_root);
    use_events_ = with_events;
    return Agent::from_parts(AgentParts{
        .provider_name = "scripted",
        .tool_context = context(cfg, std::move(approver)),
        .tools = std::move(registry),
        .system_prompt = "SYSTEM",
        .config = cfg,
        .model = model_,
        .provider = provider_,
        .max_tool_rounds = rounds,
    });
  }

  // The session as the database holds it now, one text per row.
  std::vector<std::string> rows() const { return rows_of(*store_, session_.id); }
  static std::vector<std::string> rows_of(const session::SessionStore& store,
                                          const std::string& id) {
    std::vector<std::string> out;
    auto loaded = store.load(id);
    if (!loaded) return {"<" + loaded.error().message() + ">"};
    for (const auto& m : loaded->messages) out.push_back(row_text(m));
    return out;
  }

  // The sender a turn of the last agent_with agent gets.
  std::optional<EventSender> turn_sender() const { return use_events_ ? sender_ : std::nullopt; }

  // Every event sent so far.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = receiver_->try_recv()) out.push_back(event_text(*e));
    return out;
  }

  // The reloaded session equals the one in memory.
  void expect_saved_as_in_memory() const {
    auto reloaded = store_->load(session_.id);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
    EXPECT_EQ(*reloaded, session_);
  }

  std::filesystem::path workspace_;
  config::Config config_;
  std::shared_ptr<session::SessionStore> store_;
  session::Session session_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ModelCell> model_ = std::make_shared<ModelCell>("test-model");
  std::shared_ptr<RecordingApprover> approver_ = std::make_shared<RecordingApprover>();
  std::optional<EventSender> sender_;
  std::optional<EventReceiver> receiver_;
  bool use_events_ = true;
};

}  // namespace kavro::agent::testing
