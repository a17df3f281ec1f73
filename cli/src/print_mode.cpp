// Print mode. The turn runs on the calling thread (where the terminal approval prompt also
// reads its answer) while a printer thread writes the turn's events as they arrive.
#include "kavro/cli/print_mode.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kavro/agent/agent.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/config/hooks.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/terminal_text.hpp"
#include "kavro/tools/approval.hpp"

namespace kavro::cli {
namespace {

// Tool lines and errors go to standard error: what standard output still buffers of the answer
// goes out first, so the terminal shows both in the order they happened.
Status print_to_terminal(std::string_view text) {
  if (auto flushed = flush_out(); !flushed) return flushed;
  return print_err(text);
}

// `escape_answer`: standard output is a terminal, so the answer must not drive it either; into
// a pipe or a file it stays byte for byte for whatever reads it.
Status print_event(const agent::AgentEvent& event, bool escape_answer) {
  using support::escape_control_chars;
  return std::visit(
      support::Overloaded{
          [&](const agent::AgentEvent::TextDelta& e) {
            return print_out(escape_answer ? escape_control_chars(e.text) : e.text);
          },
          [](const agent::AgentEvent::ToolCall& e) {
            return print_to_terminal(
                fmt::format("\n[tool:{}] {}\n", escape_control_chars(e.name),
                            escape_control_chars(support::json_dump(e.arguments))));
          },
          [](const agent::AgentEvent::ToolResult& e) {
            return print_to_terminal(fmt::format("[tool:{}] {}\n", escape_control_chars(e.name),
                                                 escape_control_chars(e.output)));
          },
          [](const agent::AgentEvent::TurnDone&) { return Status{}; },
          [](const agent::AgentEvent::Error& e) {
            return print_to_terminal(fmt::format("Error: {}\n", escape_control_chars(e.text)));
          },
      },
      event.value);
}

// Lets the turn thread wait until the printer has written every event sent so far, so the
// approval prompt never lands in the middle of (or before) the tool call it asks about.
class PrintBarrier {
 public:
  // Turn thread, before sending the poke that wakes the printer behind the events to wait for.
  std::uint64_t request() {
    std::lock_guard lock(mutex_);
    return ++requested_;
  }
  // Turn thread: blocks until the printer found the channel empty after the request.
  void wait_printed(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_ >= ticket || closed_; });
  }
  // Printer: the channel was empty right after an event was printed, so every event sent
  // before any request made so far is out.
  void printed_all() {
    {
      std::lock_guard lock(mutex_);
      reached_ = requested_;
    }
    cv_.notify_all();
  }
  // Printer: gone, nobody will print any more.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;
  std::uint64_t reached_ = 0;
  bool closed_ = false;
};

// Blocks the turn's thread until the printer has written every event sent so far and standard
// output is flushed: before an approval question or a hook writes to the same terminal.
class CatchUp {
 public:
  CatchUp(agent::EventSender poke, std::shared_ptr<PrintBarrier> barrier)
      : poke_(std::move(poke)), barrier_(std::move(barrier)) {}

  void operator()() const {
    const std::uint64_t ticket = barrier_->request();
    // An empty text prints nothing; it only wakes the printer behind the waiting events.
    if (poke_.send(agent::AgentEvent{agent::AgentEvent::TextDelta{""}})) {
      barrier_->wait_printed(ticket);
    }
    // A failed flush shows up again at the printer's next write, which reports it.
    (void)flush_out();
  }

 private:
  agent::EventSender poke_;
  std::shared_ptr<PrintBarrier> barrier_;
};

// The approver of print mode without --yes: asks on the terminal for the tools that need a
// person, after the printer has caught up with the turn.
class PrintModeApprover final : public tools::Approver {
 public:
  PrintModeApprover(std::shared_ptr<tools::Approver> inner, CatchUp catch_up)
      : inner_(std::move(inner)), catch_up_(std::move(catch_up)) {}

  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override {
    if (tools::is_guarded_tool(tool_name)) catch_up_();
    return inner_->approve(std::move(tool_name), std::move(arguments), std::move(stop));
  }

 private:
  std::shared_ptr<tools::Approver> inner_;
  CatchUp catch_up_;
};

// Prints events until the turn has finished and nothing is left in the channel. A failed
// write stops the turn (there is no one left to show it to) and is kept as the mode's error.
class Printer {
 public:
  Printer(agent::EventReceiver receiver, std::stop_source turn_stop,
          std::shared_ptr<PrintBarrier> barrier, bool escape_answer)
      : receiver_(std::move(receiver)),
        turn_stop_(std::move(turn_stop)),
        barrier_(std::move(barrier)),
        escape_answer_(escape_answer) {
    thread_ = std::jthread([this] {
      loop();
      barrier_->close();
    });
  }

  // Call once the turn has returned: every event it sent is then already in the channel.
  std::optional<support::Error> finish() {
    finished_.store(true, std::memory_order_release);
    thread_.join();
    return std::move(error_);
  }

 private:
  void loop() {
    while (true) {
      // Wakes at once for an event or when every sender is gone; the time-out only bounds
      // the wait when someone still holds a sender after the turn.
      if (auto event = receiver_.recv_for(std::chrono::milliseconds(50))) {
        if (!print(*event)) return;
        while (auto next = receiver_.try_recv()) {
          if (!print(*next)) return;
        }
        barrier_->printed_all();
        continue;
      }
      // A closed channel answers recv_for at once, so waiting here for `finish` would spin.
      if (finished_.load(std::memory_order_acquire) || receiver_.senders_gone()) {
        while (auto event = receiver_.try_recv()) {
          if (!print(*event)) return;
        }
        return;
      }
    }
  }

  bool print(const agent::AgentEvent& event) {
    auto printed = print_event(event, escape_answer_);
    if (printed) return true;
    error_ = std::move(printed.error());
    turn_stop_.request_stop();
    return false;
  }

  agent::EventReceiver receiver_;
  std::stop_source turn_stop_;
  std::shared_ptr<PrintBarrier> barrier_;
  bool escape_answer_;
  std::atomic<bool> finished_{false};
  std::optional<support::Error> error_;
  std::jthread thread_;
};

}  // namespace

Status run_print_mode(RunObjects run, std::string prompt, bool yes) {
  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();
  auto barrier = std::make_shared<PrintBarrier>();
  // Hooks write to the same terminal; the hook runner lets the printer catch up first. Cleared
  // before the printer finishes, so its sender does not hold the channel open.
  config::set_before_hook(CatchUp(sender, barrier));
  const support::ScopeExit no_hook_catch_up([] { config::set_before_hook({}); });
  auto agent = make_mode_agent(
      run, yes,
      std::make_shared<PrintModeApprover>(tools::approver_for(tools::ApproverKind::kPolicy),
                                          CatchUp(sender, barrier)));

  std::stop_source stop;
  Printer printer(std::move(receiver), stop, barrier, support::escapes_answer(STDOUT_FILENO));
  auto turn = agent->run_turn(run.session, *run.store, prompt, stop.get_token(), std::move(sender));
  config::set_before_hook({});
  // The turn's sender went with the turn; dropping the agent drops the approver's, so the
  // printer sees the end of the channel at once.
  agent.reset();
  if (auto failed_print = printer.finish()) return std::unexpected(std::move(*failed_print));
  if (!turn) return std::unexpected(to_error(turn.error()).context("agent turn failed"));
  return print_out("\n");
}

}  // namespace kavro::cli
