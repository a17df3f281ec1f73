// Approvers and the gate: who is asked, what the terminal shows and accepts, and how the gate
// hands a question from the turn thread to the interface thread and back.
#include "kavro/tools/approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

namespace kavro::tools {
namespace {

using nlohmann::json;

// Each case gets fresh streams: surrounding blanks are dropped and either case of y counts, with
// or without a newline, while "yes", "yy", a bare newline and empty input (end of stream) all
// count as no.
TEST(TerminalApproverTest, AcceptsOnlyASingleY) {
  struct Case {
    std::string input;
    bool approved;
  };
  const Case cases[] = {
      {"y\n", true},  {"Y\n", true}, {"  y \t\n", true}, {"y", true},     {"yes\n", false},
      {"n\n", false}, {"\n", false}, {"", false},        {"yy\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    TerminalApprover approver(in, out);
    EXPECT_EQ(approver.approve("write", json::object(), {}), c.approved) << c.input;
  }
}

// The arguments are printed compact with their keys in sorted order; the prompt is written in full
// even when the answer is no.
TEST(TerminalApproverTest, PromptShowsSortedCompactArguments) {
  std::istringstream in("n\n");
  std::ostringstream out;
  TerminalApprover approver(in, out);
  const json args = json::parse(R"({"path":"a.txt","old_string":"x","new_string":"y z"})");
  EXPECT_FALSE(approver.approve("edit", args, {}));
  EXPECT_EQ(out.str(),
            "\n[approval] tool=edit args={\"new_string\":\"y z\",\"old_string\":\"x\","
            "\"path\":\"a.txt\"}\nApprove? [y/N]: ");
}

TEST(TerminalApproverTest, PromptEscapesControlCharacters) {
  std::istringstream in("y\n");
  std::ostringstream out;
  TerminalApprover approver(in, out);
  // ESC, DEL and a C1 control (U+009B, the one-byte CSI) in both the name and the arguments.
  const json args = {{"command",
                      "echo \x1b[2J\x7f\xc2\x9b"
                      "done"}};
  EXPECT_TRUE(approver.approve("sh\x1bll", args, {}));
  const std::string shown = out.str();
  EXPECT_EQ(shown,
            "\n[approval] tool=sh\\u001bll args={\"command\":\"echo \\u001b[2J\\u007f\\u009bdone\"}"
            "\nApprove? [y/N]: ");
  // Skips the leading newline and the last character, so only the newline before "Approve?" may
  // remain among the control bytes.
  for (unsigned char ch : shown.substr(1, shown.size() - 2)) {
    EXPECT_FALSE(ch < 0x20 && ch != '\n') << int(ch);
    EXPECT_NE(ch, 0x7f);
  }
}

// With badbit set the prompt cannot be written, and the "y" waiting on input is never taken as
// approval.
TEST(TerminalApproverTest, UnwritablePromptIsNo) {
  std::istringstream in("y\n");
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TerminalApprover approver(in, out);
  EXPECT_FALSE(approver.approve("write", json::object(), {}));
}

// Only "shell" and "write" prompt, reading "y" and then "n" in that order; "read" and the
// capitalized "Shell" pass without any output, so names are matched case-sensitively.
TEST(PolicyApproverTest, AsksOnlyForGuardedTools) {
  std::istringstream in("y\nn\n");
  std::ostringstream out;
  PolicyApprover approver(in, out);
  EXPECT_TRUE(approver.approve("read", json::object(), {}));
  EXPECT_TRUE(approver.approve("Shell", json::object(), {}));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(approver.approve("shell", json::object(), {}));
  EXPECT_FALSE(approver.approve("write", json::object(), {}));
  EXPECT_NE(out.str().find("tool=shell"), std::string::npos);
  EXPECT_NE(out.str().find("tool=write"), std::string::npos);
}

TEST(ApproverForTest, AutoApprovesEverything) {
  auto approver = approver_for(ApproverKind::kAuto);
  EXPECT_TRUE(approver->approve("shell", {{"command", "rm -rf x"}}, {}));
}

// Runs approve() on its own thread, as the turn does, and waits until the request is posted.
class GateFixture : public ::testing::Test {
 protected:
  // std::async runs approve() on its own thread, and the returned future's destructor waits for
  // it, so each test has to answer or cancel the request before the future goes away.
  std::future<bool> ask(std::string tool, json args, std::stop_token stop = {}) {
    auto result = std::async(std::launch::async, [this, tool, args, stop] {
      return approver_.approve(tool, args, stop);
    });
    return result;
  }
  // Polls like the interface does on each pass of its loop; bounded by a deadline.
  std::optional<ApprovalRequest> wait_pending(const std::string& tool) {
    // Returns nullopt after 10 seconds, so a request that never appears fails the assertion
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto pending = gate_.peek_pending();
      if (pending && pending->tool_name == tool) return pending;
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  // Declared before approver_, so the gate already exists when approver_ is built from it.
  ApprovalGate gate_;
  GateApprover approver_{gate_};
};

// Running twice on one gate shows that respond() clears the pending request, leaving nothing
// behind for the next ask.
TEST_F(GateFixture, RespondDeliversTheAnswer) {
  for (bool answer : {true, false}) {
    auto result = ask("edit", {{"path", "a"}});
    auto pending = wait_pending("edit");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->arguments, json({{"path", "a"}}));
    EXPECT_TRUE(gate_.respond(answer));
    EXPECT_EQ(result.get(), answer);
    EXPECT_FALSE(gate_.peek_pending());
  }
}

// The interface sleeps until told: each posted request calls the notify, after it is pending.
TEST_F(GateFixture, OnPendingIsCalledOncePerRequestWithTheRequestInPlace) {
  // The notify runs on the approve thread, hence the atomics.
  std::atomic<int> calls = 0;
  std::atomic<bool> seen_pending = false;
  gate_.on_pending([&] {
    seen_pending = gate_.peek_pending().has_value();
    ++calls;
  });
  EXPECT_TRUE(approver_.approve("read", json::object(), {}));
  EXPECT_EQ(calls, 0);
  auto result = ask("shell", {{"command", "ls"}});
  ASSERT_TRUE(wait_pending("shell"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen_pending);
  EXPECT_TRUE(gate_.respond(true));
  EXPECT_TRUE(result.get());
  // Answering does not notify again.
  EXPECT_EQ(calls, 1);
}

TEST_F(GateFixture, OtherToolsPassWithoutARequest) {
  EXPECT_TRUE(approver_.approve("read", json::object(), {}));
  // A name that merely contains "write" is not guarded.
  EXPECT_TRUE(approver_.approve("mcp_fs_write", json::object(), {}));
  EXPECT_FALSE(gate_.peek_pending());
}

TEST_F(GateFixture, RespondWithNothingPendingIsFalse) {
  EXPECT_FALSE(gate_.respond(true));
  EXPECT_FALSE(gate_.always());
  EXPECT_FALSE(gate_.peek_pending());
}

// approve_always() answers the waiting request with yes, and afterwards edit, write and shell all
// pass without posting anything.
TEST_F(GateFixture, ApproveAlwaysAnswersPendingAndCoversTheThreeTools) {
  auto result = ask("shell", {{"command", "ls"}});
  ASSERT_TRUE(wait_pending("shell"));
  gate_.approve_always();
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(gate_.always());
  for (const char* tool : {"edit", "write", "shell"}) {
    EXPECT_TRUE(approver_.approve(tool, json::object(), {})) << tool;
  }
  EXPECT_FALSE(gate_.peek_pending());
}

TEST_F(GateFixture, ApproveAlwaysWithNothingPendingStillSetsTheFlag) {
  gate_.approve_always();
  EXPECT_TRUE(approver_.approve("write", json::object(), {}));
  EXPECT_FALSE(gate_.peek_pending());
}

// A second approver posting on the same gate displaces the waiting request, so its waiter gets
// false and only the newer one can be answered.
TEST_F(GateFixture, NewerRequestReplacesOlderWhoseWaiterGetsNo) {
  auto older = ask("write", {{"n", 1}});
  ASSERT_TRUE(wait_pending("write"));
  GateApprover other(gate_);
  auto newer = std::async(std::launch::async, [&] {
    return other.approve("edit", {{"n", 2}}, {});
  });
  EXPECT_FALSE(older.get());
  ASSERT_TRUE(wait_pending("edit"));
  EXPECT_TRUE(gate_.respond(true));
  EXPECT_TRUE(newer.get());
}

// Stopping wakes the waiter with false, while the request stays visible as pending.
TEST_F(GateFixture, CancelledWaitReturnsPromptlyAndLaterAnswerIsUnheard) {
  std::stop_source stop;
  auto result = ask("edit", json::object(), stop.get_token());
  ASSERT_TRUE(wait_pending("edit"));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // The interface may still show it; answering it now reaches nobody.
  EXPECT_TRUE(gate_.peek_pending());
  EXPECT_FALSE(gate_.respond(true));
}

// A token already stopped gives false at once, without posting a request.
TEST_F(GateFixture, StopRequestedBeforeAskingIsNo) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(approver_.approve("shell", json::object(), stop.get_token()));
}

}  // namespace
}  // namespace kavro::tools
