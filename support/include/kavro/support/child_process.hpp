// Child processes for hooks, the shell tool and MCP servers: one RAII handle that starts a
// program with posix_spawnp (fork and exec for a child that dies with kavro), gives access to its
// pipes, waits for it with a deadline and a stop token, and either kills it or leaves it to a
// background reaper when it goes away, so no zombie is ever left behind.
//
// Contract:
// - Spawn: the program is looked up on the search path (PATH of this process). The child gets
//   this process's environment with `env_remove` names removed and `env_set` pairs applied in
//   order (a pair whose name is set replaces it); its signal mask is empty and SIGPIPE is back
//   to its default action (kavro itself ignores SIGPIPE). Every descriptor this module makes
//   is close-on-exec, so concurrent spawns on other threads never inherit another child's pipe.
//   A NUL byte in the program, an argument, the working directory or the environment is EINVAL.
//   Failures (no such program, a working directory that cannot be entered, ...) are
//   `ProcessError{Kind::kSpawn, errno}`.
// - Pipes: this process's ends are non-blocking and close-on-exec; use `wait_fd`, `read_some`
//   and `write_all` with them. Writing to a child that closed its input gives EPIPE (as an
//   `Io` error) only when SIGPIPE is ignored, as it is in kavro.
// - Waits: `wait` blocks without limit; `wait_until` and `collect_output` return early with
//   `Kind::kTimedOut` once the deadline has passed and `Kind::kCancelled` as soon as the stop
//   token is triggered (a stop callback wakes the poll at once). A stop decides only while the
//   child runs: a wait that finds the child already ended returns its status, and its output
//   when that is complete, however late the stop came. After an early return the child is
//   still owned by the handle (and may have ended meanwhile).
// - End of life: `kill` sends SIGKILL to the child's process group (when it has its own) or to
//   the child, then reaps it. `leave_running` hands the child to the reaper thread. The
//   destructor closes the pipes and then kills (kill_on_drop) or leaves running. A reaped pid
//   is never signalled.
// - Thread safety: one handle is used by one thread at a time; distinct handles are
//   independent. The free functions are thread-safe.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/support/unique_fd.hpp"

namespace kavro::support {

using ProcessClock = std::chrono::steady_clock;
// No value: no time limit.
using Deadline = std::optional<ProcessClock::time_point>;

struct ProcessError {
  enum class Kind {
    kSpawn,      // the child could not be started; errnum says why
    kIo,         // a read, write, poll or wait failed; errnum says why
    kTimedOut,   // the deadline passed first
    kCancelled,  // the stop token was triggered first
  };
  Kind kind = Kind::kIo;
  int errnum = 0;

  [[nodiscard]] static ProcessError cancelled() noexcept { return {Kind::kCancelled, 0}; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind == Kind::kCancelled; }

  // The system's text for Spawn and Io ("{text} (os error {n})"), else "timed out" or
  // "cancelled".
  [[nodiscard]] std::string message() const;
};

// How the child's standard input, output or error is set up.
enum class Stdio {
  kInherit,  // shares this process's descriptor
  kPipe,     // a pipe whose other end this handle keeps
  kNull,     // /dev/null
};

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // Puts the child into a process group of its own, so `kill` also ends what it started.
  // A child in its own group is in the background for the terminal: leave this off for a
  // child that reads the terminal.
  bool own_process_group = false;
  // The destructor kills the child instead of leaving it running.
  bool kill_on_drop = false;
  // The kernel kills the child (SIGKILL) when this process ends, however it ends: for children
  // that must never be left behind. The child is then started with fork and exec from a thread
  // that lives as long as the process; failures are reported the same way.
  bool die_with_parent = false;
};

// How a child ended.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  [[nodiscard]] bool success() const { return code() == 0; }
  // The exit code when the child exited by itself.
  [[nodiscard]] std::optional<int> code() const;
  // The signal that ended the child.
  [[nodiscard]] std::optional<int> signal() const;
  [[nodiscard]] int raw() const { return raw_; }

 private:
  int raw_;
};

struct CollectedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  [[nodiscard]] static std::expected<ChildProcess, ProcessError> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // This process's ends of the piped streams; -1 for a stream that is not piped or was closed.
  [[nodiscard]] int stdin_fd() const { return stdin_.get(); }
  [[nodiscard]] int stdout_fd() const { return stdout_.get(); }
  [[nodiscard]] int stderr_fd() const { return stderr_.get(); }
  // Closing the child's input tells it that no more input comes.
  void close_stdin() { stdin_.reset(); }
  void close_stdout() { stdout_.reset(); }
  void close_stderr() { stderr_.reset(); }

  // The status once the child has been reaped by one of the waits below.
  [[nodiscard]] std::optional<ExitStatus> status() const { return status_; }

  // Blocks until the child ends.
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait();
  // Does not block: no value while the child is still running.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits until the child ends, the deadline passes or `stop` is triggered.
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait_until(std::stop_token stop,
                                                                   Deadline deadline);
  // Reads the piped standard output and error concurrently until both reach their end, then
  // waits for the child; streams that are not piped stay empty. Output is kept whole, however
  // large. On a stop, a child that has already ended and whose pipes hold all it wrote (nothing
  // it started keeps them open) still gives its complete result. On time-out or cancellation
  // what was read so far is dropped and the child is left as it is (still owned by this
  // handle). The pipes are closed on return.
  [[nodiscard]] std::expected<CollectedOutput, ProcessError> collect_output(std::stop_token stop,
                                                                            Deadline deadline);

  // SIGKILL, then reap. Does nothing once the child has been reaped.
  void kill();
  // Hands a still running child to the background reaper and gives up the handle; its pipes are
  // closed. Does nothing once the child has been reaped.
  void leave_running();

 private:
  ChildProcess() = default;
  // Takes the started child `pid` with the options it was started with.
  void adopt(pid_t pid, const SpawnOptions& options);
  void release_to_reaper();
  void finish_drop();
  // The complete result when the child has ended and its pipes reach their end without
  // waiting; `out` and `err` hold what was read before.
  std::optional<CollectedOutput> output_if_ended(std::string& out, std::string& err);

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // invalid when the kernel offers no pidfd
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
};

// Test seam: `hook` runs on the collecting thread with the child's pid when collect_output
// starts, before it looks at the pipes or the stop token. Process-wide; an empty function
// removes it. Change it only while no output is being collected.
void set_collect_output_hook(std::function<void(pid_t)> hook);

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT, ...), or POLLHUP/POLLERR/POLLNVAL,
// and returns the reported events; or TimedOut, Cancelled, or Io when poll fails.
[[nodiscard]] std::expected<short, ProcessError> wait_fd(int fd, short events, std::stop_token stop,
                                                         Deadline deadline);

// Reads what is available from a (non-blocking) descriptor into `buf`, waiting for data first
// when there is none. 0 means end of file.
[[nodiscard]] std::expected<std::size_t, ProcessError> read_some(int fd, std::span<char> buf,
                                                                 std::stop_token stop,
                                                                 Deadline deadline);

// Writes all of `data` to a (non-blocking) descriptor, waiting whenever it is full. On an early
// return part of the data may have been written.
[[nodiscard]] std::expected<void, ProcessError> write_all(int fd, std::string_view data,
                                                          std::stop_token stop, Deadline deadline);

}  // namespace kavro::support
