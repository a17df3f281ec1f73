// The turn task against a real agent, a real session store and a scripted model service: it runs
// off the caller's thread, reports how the turn ended, waits for the session while another
// holder has it, can be stopped in that wait or in the middle of the answer, and lets go of the
// session when the turn throws; the session lock refuses work that was stopped already. Also the
// transcript forms of prompts and tool output.
#include "kavro/tui/turn_task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent_fixture.hpp"
#include "kavro/tui/turn_text.hpp"

namespace kavro::tui {
namespace {

using namespace std::chrono_literals;
using agent::testing::AgentTest;
using agent::testing::ScriptedAnswer;
using agent::testing::Signal;
using Kind = TurnOutput::Kind;

class TurnTaskTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent_ = agent_with(tools::ToolRegistry(), 4);
    shared_ = std::make_shared<SessionMutex>();
    session_ptr_ = std::make_shared<session::Session>(session_);
  }

  std::shared_ptr<TurnTask> spawn(std::string prompt) {
    return TurnTask::spawn(std::move(prompt), agent_, shared_, session_ptr_, store_, turn_sender());
  }

  // Waits for the end and takes the output.
  static TurnOutput finish(TurnTask& task) {
    EXPECT_TRUE(task.wait_for(20s)) << "the turn did not end";
    auto output = task.take_output();
    EXPECT_TRUE(output.has_value());
    return output.value_or(TurnOutput{});
  }

  std::vector<std::string> stored_rows() const { return rows_of(*store_, session_ptr_->id); }

  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<SessionMutex> shared_;
  std::shared_ptr<session::Session> session_ptr_;
};

TEST_F(TurnTaskTest, TurnRunsOffTheCallersThreadAndEndsOnce) {
  auto reached = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{}.text("hel").block(reached, release).text("lo").done());
  auto task = spawn("  hi  ");
  EXPECT_FALSE(shared_->try_lock()) << "a free session is taken as the turn is spawned";
  ASSERT_TRUE(reached->wait_for(20s));
  // The caller is free while the answer streams in, and there is no output yet.
  EXPECT_FALSE(task->is_finished());
  EXPECT_FALSE(task->take_output().has_value());
  release->open();

  const TurnOutput output = finish(*task);
  EXPECT_EQ(output.kind, Kind::kSucceeded);
  EXPECT_FALSE(task->take_output().has_value()) << "the output is yielded once";
  EXPECT_EQ(events(), (std::vector<std::string>{"text:hel", "text:lo", "done:-"}));
  EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user:   hi  ", "assistant: hello"}));
}

TEST_F(TurnTaskTest, FailedAndThrowingTurnsAreReportedAndReleaseTheSession) {
  provider_->enqueue(ScriptedAnswer{.request_error = llm::LlmError::http("refused")});
  const TurnOutput failed = finish(*spawn("one"));
  EXPECT_EQ(failed.kind, Kind::kFailed);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->message().rfind("LLM error: ", 0), 0U) << failed.error->message();

  provider_->on_request = [](const llm::ChatRequest&) { throw std::runtime_error("boom"); };
  const TurnOutput thrown = finish(*spawn("two"));
  EXPECT_EQ(thrown.kind, Kind::kPanicked);
  EXPECT_EQ(thrown.panic, "boom");
  // The session mutex was released while the exception unwound.
  EXPECT_TRUE(shared_->try_lock());
  shared_->unlock();
}

TEST_F(TurnTaskTest, AbortStopsTheTurnInsideTheAnswerAndKeepsWhatWasSaved) {
  auto reached = std::make_shared<Signal>();
  provider_->enqueue(ScriptedAnswer{}.text("partial").block(reached).done());
  auto task = spawn("question");
  ASSERT_TRUE(reached->wait_for(20s));
  task->abort();
  EXPECT_EQ(finish(*task).kind, Kind::kCancelled);
  EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user: question"}));
}

TEST_F(TurnTaskTest, ANewTurnWaitsForTheSessionAndCanBeStoppedWhileWaiting) {
  std::unique_lock held(*shared_);
  provider_->enqueue(ScriptedAnswer{}.text("late").done());
  auto waiting = spawn("first");
  EXPECT_FALSE(waiting->wait_for(100ms));
  EXPECT_TRUE(provider_->requests().empty()) << "the turn ran without the session";
  waiting->abort();
  EXPECT_EQ(finish(*waiting).kind, Kind::kCancelled);

  // Released, the next turn goes ahead; dropping its handle does not stop it.
  spawn("second").reset();
  held.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stored_rows().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The session lock is held until the turn is over, so taking it waits for the end.
  std::lock_guard after(*shared_);
  EXPECT_EQ(stored_rows(), (std::vector<std::string>{"user: second", "assistant: late"}));
}

// Work whose stop came before it took the session (its thread may start long after the cancel)
// never takes it, even when nobody holds it.
TEST(SessionMutexTest, IsNotTakenOnceAStopIsRequested) {
  SessionMutex mutex;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(mutex.lock_unless_stopped(stopped.get_token()));
  EXPECT_TRUE(mutex.try_lock()) << "the refused take left it held";
  mutex.unlock();
  std::stop_source going_on;
  EXPECT_TRUE(mutex.lock_unless_stopped(going_on.get_token()));
  mutex.unlock();
}

TEST(TurnTextTest, QuotedPromptsAndShortenedToolOutput) {
  const std::vector<std::pair<std::string, std::string>> quoted{
      {"hello", "> hello"},     {"", "> "},
      {"a\nb\n", "> a\n> b"},   {"a\r\n\r\nb\r\n", "> a\n> \n> b"},
      {"a\nb\r", "> a\n> b\r"},
  };
  for (const auto& [text, expected] : quoted) EXPECT_EQ(quote_user_text(text), expected) << text;

  const std::string two_hundred(200, 'x');
  EXPECT_EQ(truncate_preview(two_hundred, 200), two_hundred);
  EXPECT_EQ(truncate_preview(two_hundred + "y", 200), two_hundred + "...");
  // Byte 200 inside a three-byte character: the whole character goes.
  for (const std::size_t prefix : {198U, 199U}) {
    const std::string text = std::string(prefix, 'x') + "\xE5\xAD\x97" + "tail";
    EXPECT_EQ(truncate_preview(text, 200), std::string(prefix, 'x') + "...") << prefix;
  }
  // Bytes that are not UTF-8 at all still give a result.
  EXPECT_EQ(truncate_preview(std::string(300, '\xFF'), 200), std::string(200, '\xFF') + "...");
}

}  // namespace
}  // namespace kavro::tui
