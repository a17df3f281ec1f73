// The approvers and the gate shared with the full-screen interface.
#include "kavro/tools/approval.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <iostream>
#include <istream>
#include <ostream>

#include "kavro/support/json.hpp"
#include "kavro/support/terminal_text.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::tools {

bool is_guarded_tool(std::string_view tool_name) noexcept {
  return tool_name == "edit" || tool_name == "write" || tool_name == "shell";
}

std::shared_ptr<Approver> approver_for(ApproverKind kind) {
  switch (kind) {
    case ApproverKind::kTerminal:
      return std::make_shared<TerminalApprover>();
    case ApproverKind::kAuto:
      return std::make_shared<AutoApprover>();
    case ApproverKind::kPolicy:
      return std::make_shared<PolicyApprover>();
  }
  return std::make_shared<TerminalApprover>();
}

bool AutoApprover::approve(std::string, nlohmann::json, std::stop_token) { return true; }

std::string approval_display_text(std::string_view text) {
  return support::escape_control_chars(text, support::LineBreaks::kEscape);
}

TerminalApprover::TerminalApprover() : in_(&std::cin), out_(&std::cerr) {}

bool TerminalApprover::approve(std::string tool_name, nlohmann::json arguments, std::stop_token) {
  std::lock_guard lock(mutex_);
  std::ostream& out = *out_;
  out << "\n[approval] tool=" << approval_display_text(tool_name)
      << " args=" << approval_display_text(support::json_dump(arguments)) << "\n"
      << "Approve? [y/N]: ";
  if (!out) {
    // Nobody saw the question, so nobody consented.
    out.clear();
    return false;
  }
  out.flush();
  out.clear();

  std::string line;
  std::istream& in = *in_;
  if (!std::getline(in, line)) {
    // End of input with nothing read is an empty answer; anything else is a read failure.
    // Either way the answer is no.
    if (in.eof()) in.clear();
    return false;
  }
  const std::string_view answer = support::trim(line);
  return answer == "y" || answer == "Y";
}

bool PolicyApprover::approve(std::string tool_name, nlohmann::json arguments,
                             std::stop_token stop) {
  if (!is_guarded_tool(tool_name)) return true;
  return terminal_.approve(std::move(tool_name), std::move(arguments), std::move(stop));
}

// ---------------------------------------------------------------------------------------------
// The gate. The reply is a one-shot channel: the interface sends one value, the waiting
// approver receives it; a sender that goes away without sending closes the channel (a "no").

namespace {

struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<bool> value;
  bool closed = false;         // sender gone without a value
  bool receiver_gone = false;  // the approver stopped waiting
};

// Sending end: closes the channel when dropped unsent.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // True when the receiver was still waiting.
  bool send(bool value) {
    auto channel = std::move(channel_);
    if (!channel) return false;
    bool delivered = false;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->receiver_gone) {
        channel->value = value;
        delivered = true;
      }
    }
    channel->cv.notify_all();
    return delivered;
  }

 private:
  void close() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
  }

  std::shared_ptr<ReplyChannel> channel_;
};

struct Pending {
  ApprovalRequest request;
  ReplySender reply;
};

}  // namespace

struct ApprovalGate::State {
  mutable std::mutex mutex;
  std::optional<Pending> pending;
  bool always = false;
  std::function<void()> on_pending;
};

ApprovalGate::ApprovalGate() : state_(std::make_shared<State>()) {}

std::optional<ApprovalRequest> ApprovalGate::peek_pending() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->pending) return std::nullopt;
  return state_->pending->request;
}

bool ApprovalGate::respond(bool approve) const {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(state_->mutex);
    taken.swap(state_->pending);
  }
  if (!taken) return false;
  return taken->reply.send(approve);
}

void ApprovalGate::approve_always() const {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(state_->mutex);
    state_->always = true;
    taken.swap(state_->pending);
  }
  if (taken) (void)taken->reply.send(true);
}

bool ApprovalGate::always() const {
  std::lock_guard lock(state_->mutex);
  return state_->always;
}

void ApprovalGate::on_pending(std::function<void()> notify) const {
  std::lock_guard lock(state_->mutex);
  state_->on_pending = std::move(notify);
}

bool GateApprover::approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) {
  if (!is_guarded_tool(tool_name)) return true;
  ApprovalGate::State& state = *gate_.state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.always) return true;
  }

  auto channel = std::make_shared<ReplyChannel>();
  std::optional<Pending> replaced;
  std::function<void()> notify;
  {
    std::lock_guard lock(state.mutex);
    replaced.swap(state.pending);
    state.pending.emplace(
        Pending{ApprovalRequest{std::move(tool_name), std::move(arguments)}, ReplySender(channel)});
    notify = state.on_pending;
  }
  if (notify) notify();
  // Dropping the older request outside the lock closes its channel: its waiter answers no.
  replaced.reset();

  std::unique_lock lock(channel->mutex);
  channel->cv.wait(lock, stop, [&] { return channel->value.has_value() || channel->closed; });
  if (channel->value) return *channel->value;
  // Stopped or closed: once we stop listening a later answer must report that nobody heard it.
  channel->receiver_gone = true;
  return false;
}

}  // namespace kavro::tools
