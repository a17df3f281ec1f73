// Consent for tools that change files or run commands. The registry asks the context's
// Approver before running a tool whose requires_approval() is true; a "no" becomes the
// Denied error and the tool does not run.
//
// Four approvers: AutoApprover (always yes, for --yes), TerminalApprover (asks on a text
// stream pair), PolicyApprover (asks only for "edit", "write" and "shell") and GateApprover,
// which posts the question to an ApprovalGate that the full-screen interface polls and answers
// from its own thread while the turn thread waits.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kavro::tools {

// Shared by every copy of a ToolContext; approve() may be called from any thread.
class Approver {
 public:
  virtual ~Approver() = default;
  // True: run the tool. Never fails: every problem (unreadable input, a closed reply, a stop
  // requested while waiting) is a "no".
  [[nodiscard]] virtual bool approve(std::string tool_name, nlohmann::json arguments,
                                     std::stop_token stop) = 0;
};

// The three stateless approvers, in their fixed order.
enum class ApproverKind { kTerminal = 0, kAuto = 1, kPolicy = 2 };

// A new approver of that kind; the terminal ones use the process's standard input and error.
[[nodiscard]] std::shared_ptr<Approver> approver_for(ApproverKind kind);

// True for the three tools that ever need a person: "edit", "write", "shell" (exact bytes).
[[nodiscard]] bool is_guarded_tool(std::string_view tool_name) noexcept;

class AutoApprover final : public Approver {
 public:
  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override;
};

// Writes "\n[approval] tool={} args={}\n" and "Approve? [y/N]: " to `out`, then reads one line
// from `in`; only "y" or "Y" (white space around it allowed) approves. Control characters in
// the name and arguments are shown escaped so a tool call cannot rewrite the terminal. The
// read blocks the calling thread and cannot be cancelled; a prompt that cannot be written is
// a "no". Prompts from several threads are serialised. The streams must outlive the approver.
class TerminalApprover final : public Approver {
 public:
  TerminalApprover();  // standard input and standard error
  TerminalApprover(std::istream& in, std::ostream& out) : in_(&in), out_(&out) {}
  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override;

 private:
  std::istream* in_;
  std::ostream* out_;
  std::mutex mutex_;
};

// Asks like TerminalApprover for the guarded tools; approves every other tool silently.
class PolicyApprover final : public Approver {
 public:
  PolicyApprover() = default;
  PolicyApprover(std::istream& in, std::ostream& out) : terminal_(in, out) {}
  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override;

 private:
  TerminalApprover terminal_;
};

// What the interface shows for a pending request.
struct ApprovalRequest {
  std::string tool_name;
  nlohmann::json arguments;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// A shared handle: copies share one state (at most one pending request and the "always" flag).
// Thread-safe; no operation holds the state's lock while waiting for the user or the reply.
class ApprovalGate {
 public:
  ApprovalGate();

  // A copy of the pending request, or none; the request stays pending.
  [[nodiscard]] std::optional<ApprovalRequest> peek_pending() const;
  // Answers the pending request (taking it out). True when one was pending and its approver
  // was still waiting; false when nothing was pending or its turn was cancelled.
  bool respond(bool approve) const;
  // Sets "always" for the rest of the gate's life (edit, write and shell together) and
  // approves the pending request, if any.
  void approve_always() const;
  [[nodiscard]] bool always() const;
  // Calls `notify` each time a request becomes pending, on the approver's thread and with no
  // lock held, so the interface can wait for a request instead of looking for one. Replaces an
  // earlier notify.
  void on_pending(std::function<void()> notify) const;

  struct State;

 private:
  friend class GateApprover;
  std::shared_ptr<State> state_;
};

// Posts guarded requests to the gate and waits for the answer; other tools pass at once, and
// so does everything once the gate's "always" is set. A newer request replaces an older
// pending one, whose waiter then gets "no". A stop requested while waiting returns "no"
// promptly and leaves the request pending, so answering it later makes respond() false.
// The full-screen interface's approver: its turn thread waits here while the interface's own
// thread shows the request and answers it.
class GateApprover final : public Approver {
 public:
  explicit GateApprover(ApprovalGate gate) : gate_(std::move(gate)) {}
  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override;

 private:
  ApprovalGate gate_;
};

// The prompt's view of a value: compact JSON with keys in ascending order, with every control
// character (C0, DEL, C1) written as a \u escape.
[[nodiscard]] std::string approval_display_text(std::string_view text);

}  // namespace kavro::tools
