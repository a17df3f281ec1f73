// posix_spawnp keeps the fork-free start that glibc reports exec and chdir failures from, and
// pidfds let every wait sleep in poll next to the stop token's eventfd instead of ticking.
#include "kavro/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kavro/support/io_error.hpp"
#include "kavro/support/scope_exit.hpp"
#include "process_reaper.hpp"
#include "tied_spawn.hpp"

// The process's own environment block; child_environment copies it before applying env_remove and
// env_set.
extern char** environ;

namespace kavro::support {
namespace {

// How often a wait looks at the child when the kernel offers no pidfd to sleep on.
constexpr auto kWaitTick = std::chrono::milliseconds(10);

// Pairs a kind with an errno for the error branch; errnum stays 0 for timeouts and cancellation,
// which carry no system error.
std::unexpected<ProcessError> fail(ProcessError::Kind kind, int errnum = 0) {
  return std::unexpected(ProcessError{kind, errnum});
}

// Stop-callback body: adding 1 to the eventfd counter makes a poll waiting on it return POLLIN.
// The write's result is ignored: on a non-blocking eventfd it can only fail when the counter is
// already at its maximum, which is readable anyway.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// Polls a set of descriptors together with an eventfd that a stop callback writes to, so a stop
// request wakes the poll at once.
class StopAwarePoll {
 public:
  // A token that can never be stopped gets no eventfd, and poll then watches only the caller's
  // descriptors. If eventfd fails, its errno is kept, and every later poll call returns kIo with
  // it instead of waiting with no way to be woken.
  explicit StopAwarePoll(std::stop_token stop) : stop_(std::move(stop)) {
    if (!stop_.stop_possible()) return;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
      error_ = errno;
      return;
    }
    // Registered only once the eventfd exists. If the stop was already requested,
    // std::stop_callback runs the callback at once in this constructor, and poll's first stop
    // check returns before waiting.
    callback_.emplace(stop_, WakeOnStop{wake_.get()});
  }

  // Returns once one of `fds` reports an event (their revents are set), or with Cancelled,
  // TimedOut or Io. The stop token is looked at before the deadline.
  std::expected<void, ProcessError> poll(std::vector<pollfd>& fds, Deadline deadline) {
    if (error_ != 0) return fail(ProcessError::Kind::kIo, error_);
    const std::size_t count = fds.size();
    // The eventfd goes after the caller's entries, and the ScopeExit cuts the vector back to
    // `count` on every exit. The caller gets its own entries back with revents filled.
    if (wake_.valid()) fds.push_back(pollfd{wake_.get(), POLLIN, 0});
    const ScopeExit trim([&fds, count] { fds.resize(count); });
    for (;;) {
      // The eventfd is never read, so once signalled it stays readable; that cannot spin, because
      // this check returns first on the next pass.
      if (stop_.stop_requested()) return fail(ProcessError::Kind::kCancelled);
      int timeout = -1;
      if (deadline) {
        const auto now = ProcessClock::now();
        if (now >= *deadline) return fail(ProcessError::Kind::kTimedOut);
        // Rounded up so poll never wakes just before the deadline and loops: 1.2 ms left becomes a
        // 2 ms timeout. The clamp keeps deadlines beyond about 24 days within poll's int.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        timeout = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ProcessError::Kind::kIo, errno);
      }
      // A timeout returns to the top, where the deadline check reports kTimedOut; with no deadline
      // the timeout is -1 and poll never returns 0.
      if (n == 0) continue;
      bool ready = false;
      for (std::size_t i = 0; i < count; ++i) ready = ready || fds[i].revents != 0;
      if (ready) return {};
      // Only the eventfd fired: the loop sees the stop request.
    }
  }

 private:
  std::stop_token stop_;
  UniqueFd wake_;
  std::optional<std::stop_callback<WakeOnStop>> callback_;
  int error_ = 0;
};

// The C calls would silently cut a string at an embedded NUL, so spawn refuses such input as
// EINVAL.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Keeps pipe ends off descriptors 0-2 so that dup2-ing one stream can never clobber the pipe
// of another when this process runs with a standard stream closed.
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  // A descriptor above 2 is kept as it is. A low one is duplicated to the lowest free number of at
  // least 3, with close-on-exec, and the original closes when `fd` is destroyed.
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

struct PipeEnds {
  UniqueFd parent;
  UniqueFd child;
};

// `child_reads` picks which end the child gets: the read end for stdin, the write end for stdout
// and stderr. Both ends start close-on-exec, so other children started meanwhile do not inherit
// them. Only the parent's end is made non-blocking; collect_output, read_some and write_all rely
// on getting EAGAIN there instead of blocking. On any failure, the ends made so far close as they
// go out of scope.
std::expected<PipeEnds, int> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto r = above_stdio(std::move(read_end));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::move(write_end));
  if (!w) return std::unexpected(w.error());
  PipeEnds ends;
  ends.parent = child_reads ? std::move(*w) : std::move(*r);
  ends.child = child_reads ? std::move(*r) : std::move(*w);
  const int flags = ::fcntl(ends.parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(ends.parent.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(errno);
  }
  return ends;
}

// Inherited entries whose name is in env_remove are dropped. Each env_set entry then replaces any
// entry of the same name, so a set wins over both inheritance and removal, and a name set twice
// keeps the later value. An inherited entry without '=' counts its whole text as the name.
std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = name_of(entry);
    if (std::find(o.env_remove.begin(), o.env_remove.end(), name) != o.env_remove.end()) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : o.env_set) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers point into `strings`, which must outlive the result and not be resized. The final
// nullptr ends the array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Gives an empty UniqueFd when pidfd_open is not defined or the call fails (-1). Waits then fall
// back to ticking every kWaitTick.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// Retries on EINTR. An empty optional means WNOHANG found the child still running; the raw status
// is kept for ExitStatus to decode.
std::expected<std::optional<ExitStatus>, ProcessError> waitpid_once(pid_t pid, int flags) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ProcessError::Kind::kIo, errno);
  if (r == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(ExitStatus(status));
}

// Process-wide hook that collect_output calls with the pid before reading. The getter returns a
// copy, so the hook runs without holding the mutex.
std::mutex hook_mutex;
std::function<void(pid_t)> hook_storage;

std::function<void(pid_t)> collect_output_hook() {
  const std::lock_guard lock(hook_mutex);
  return hook_storage;
}

}  // namespace

void set_collect_output_hook(std::function<void(pid_t)> hook) {
  const std::lock_guard lock(hook_mutex);
  hook_storage = std::move(hook);
}

// kSpawn and kIo carry an errno, rendered by os_error_text; the other kinds have fixed text. The
// final return covers a value outside the enum.
std::string ProcessError::message() const {
  switch (kind) {
    case Kind::kSpawn:
    case Kind::kIo:
      return os_error_text(errnum);
    case Kind::kTimedOut:
      return "timed out";
    case Kind::kCancelled:
      return "cancelled";
  }
  return "unknown process error";
}

// Set only for a normal exit, so exit(3) gives 3; a child ended by a signal has no code, and
// signal() gives the signal instead.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const SpawnOptions& o) {
  using Kind = ProcessError::Kind;
  // Everything is checked before any descriptor exists, so a refused request has nothing to close.
  // An env_set name that is empty or contains '=' could not be parsed back out of the environment.
  bool invalid = has_nul(o.program) || (o.cwd && has_nul(o.cwd->native()));
  for (const auto& a : o.args) invalid = invalid || has_nul(a);
  for (const auto& [name, value] : o.env_set) {
    invalid = invalid || name.empty() || has_nul(name) || has_nul(value) ||
              name.find('=') != std::string::npos;
  }
  if (invalid) return fail(Kind::kSpawn, EINVAL);

  // argv[0] is the program as given, followed by the arguments.
  std::vector<std::string> argv_store;
  argv_store.reserve(o.args.size() + 1);
  argv_store.push_back(o.program);
  argv_store.insert(argv_store.end(), o.args.begin(), o.args.end());
  auto argv = pointers(argv_store);
  auto env_store = child_environment(o);
  auto envp = pointers(env_store);

  ChildProcess child;
  std::array<UniqueFd, 3> child_ends;
  const std::array<Stdio, 3> modes{o.stdin_mode, o.stdout_mode, o.stderr_mode};
  std::array<UniqueFd*, 3> parent_ends{&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::kPipe) continue;
    // `i == STDIN_FILENO` makes stdin the one stream whose pipe the child reads.
    auto ends = make_pipe(i == STDIN_FILENO);
    if (!ends) return fail(Kind::kSpawn, ends.error());
    *parent_ends[i] = std::move(ends->parent);
    child_ends[i] = std::move(ends->child);
  }

  // With die_with_parent, the start goes through detail::spawn_tied, given the same argv,
  // environment, folder, descriptors and process-group choice; the posix_spawn path below is not
  // taken.
  if (o.die_with_parent) {
    detail::TiedSpawnPlan plan;
    plan.candidates = detail::program_candidates(o.program);
    plan.argv = argv.data();
    plan.envp = envp.data();
    if (o.cwd) plan.cwd = o.cwd->c_str();
    for (int i = 0; i < 3; ++i) {
      plan.dup_from[i] = modes[i] == Stdio::kPipe ? child_ends[i].get() : -1;
      plan.null[i] = modes[i] == Stdio::kNull;
    }
    plan.own_process_group = o.own_process_group;
    auto pid = detail::spawn_tied(plan);
    if (!pid) return fail(Kind::kSpawn, pid.error());
    child.adopt(*pid, o);
    return child;
  }

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(Kind::kSpawn, rc);
  // Each guard is set up right after its own init succeeds, so a later failure destroys only what
  // was initialised.
  const ScopeExit actions_guard([&actions] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(Kind::kSpawn, rc);
  const ScopeExit attr_guard([&attr] { posix_spawnattr_destroy(&attr); });

  int rc = 0;
  // Keeps the first nonzero result of the setup calls, so the single check below reports the
  // earliest failure; later calls still run but cannot hide it.
  const auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  // Added first, so the /dev/null opens and a program name containing a slash are resolved after
  // the change of folder.
  if (o.cwd) step(posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str()));
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit:
        break;
      case Stdio::kPipe:
        // make_pipe kept every source above 2, so no earlier dup2 onto 0, 1 or 2 can have
        // overwritten a later one's source.
        step(posix_spawn_file_actions_adddup2(&actions, child_ends[i].get(), i));
        break;
      case Stdio::kNull:
        step(posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                              i == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
        break;
    }
  }
  // The child starts with no signal blocked and SIGPIPE at its default action, whatever the parent
  // has. Without SETSIGDEF, an ignored SIGPIPE would stay ignored across exec.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid; kill() relies on this
    // when it signals -pid_.
    step(posix_spawnattr_setpgroup(&attr, 0));
  }
  step(posix_spawnattr_setsigmask(&attr, &empty));
  step(posix_spawnattr_setsigdefault(&attr, &defaults));
  step(posix_spawnattr_setflags(&attr, flags));
  if (rc != 0) return fail(Kind::kSpawn, rc);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, o.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(Kind::kSpawn, rc);

  // When spawn returns, child_ends close the child's copies, so this process keeps only its own
  // ends and a pipe's EOF depends only on the child's side.
  child.adopt(pid, o);
  return child;
}

// The pidfd may be empty; the waits handle that by ticking.
void ChildProcess::adopt(pid_t pid, const SpawnOptions& o) {
  pid_ = pid;
  pidfd_ = open_pidfd(pid);
  own_group_ = o.own_process_group;
  kill_on_drop_ = o.kill_on_drop;
}

// The moved-from object gets pid -1 and no status, so its destructor neither kills nor hands
// anything to the reaper.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      own_group_(other.own_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object already held is dropped first, as its destructor would drop it, before
    // the other's is taken.
    finish_drop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    own_group_ = other.own_group_;
    kill_on_drop_ = other.kill_on_drop_;
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish_drop(); }

// The pipes close first, so a child blocked on one of them is not left waiting on this process. A
// child already waited for (status_) or given away (pid_ < 0) needs nothing more. Any other child
// is either killed and waited for, or handed with its pidfd to detail::reap_in_background.
void ChildProcess::finish_drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0 || status_) return;
  if (kill_on_drop_) {
    kill();
  } else {
    release_to_reaper();
  }
}

// Clearing pid_ keeps this object from ever signalling or waiting on a pid that is now the
// reaper's.
void ChildProcess::release_to_reaper() {
  detail::reap_in_background(pid_, std::move(pidfd_));
  pid_ = -1;
}

// Blocks. The first status is cached in status_, so later calls return it without another waitpid,
// and the pidfd is closed since the process is gone. A child that was given away gives ECHILD.
std::expected<ExitStatus, ProcessError> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return fail(ProcessError::Kind::kIo, ECHILD);
  auto r = waitpid_once(pid_, 0);
  if (!r) return std::unexpected(r.error());
  status_ = **r;
  pidfd_.reset();
  return *status_;
}

// An empty optional while the child runs; once it has ended, the status is cached as in wait.
std::expected<std::optional<ExitStatus>, ProcessError> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return fail(ProcessError::Kind::kIo, ECHILD);
  auto r = waitpid_once(pid_, WNOHANG);
  if (!r) return std::unexpected(r.error());
  if (*r) {
    status_ = **r;
    pidfd_.reset();
  }
  return *r;
}

std::expected<ExitStatus, ProcessError> ChildProcess::wait_until(std::stop_token stop,
                                                                 Deadline deadline) {
  StopAwarePoll poller(std::move(stop));
  std::vector<pollfd> fds;
  for (;;) {
    auto done = try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;
    fds.clear();
    Deadline until = deadline;
    // The pidfd becomes readable when the child exits. Without one, the poll is cut to at most
    // kWaitTick so that try_wait is asked again.
    if (pidfd_.valid()) {
      fds.push_back(pollfd{pidfd_.get(), POLLIN, 0});
    } else {
      const auto tick = ProcessClock::now() + kWaitTick;
      if (!until || tick < *until) until = tick;
    }
    auto r = poller.poll(fds, until);
    if (!r && r.error().is_cancelled()) {
      // The child may have ended just as the stop came: its status is the answer then.
      auto done = try_wait();
      if (done && *done) return **done;
      return std::unexpected(r.error());
    }
    // A kTimedOut caused by the tick, not by the caller's deadline, just loops. With a deadline 1
    // s away and no pidfd, poll ends after 10 ms; since until != deadline, try_wait runs again.
    if (!r && !(r.error().kind == ProcessError::Kind::kTimedOut && until != deadline)) {
      return std::unexpected(r.error());
    }
  }
}

std::optional<CollectedOutput> ChildProcess::output_if_ended(std::string& out, std::string& err) {
  auto done = try_wait();
  if (!done || !*done) return std::nullopt;
  // Whatever the child wrote is in the pipes now, unless something it started still holds
  // them open: then the output is not complete, and the stop stands.
  std::vector<char> buf(64 * 1024);
  // The parent's ends are non-blocking, so a pipe that is still held open but empty gives EAGAIN,
  // which ends this with nullopt instead of blocking. EINTR retries the read.
  for (auto [stream, sink] : {std::pair{&stdout_, &out}, std::pair{&stderr_, &err}}) {
    while (stream->valid()) {
      const ssize_t n = ::read(stream->get(), buf.data(), buf.size());
      if (n > 0) {
        sink->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        stream->reset();
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
  }
  return CollectedOutput{**done, std::move(out), std::move(err)};
}

std::expected<CollectedOutput, ProcessError> ChildProcess::collect_output(std::stop_token stop,
                                                                          Deadline deadline) {
  // However collect_output returns, stdout and stderr are closed; stdin is left as it is.
  const ScopeExit close_pipes([this] {
    stdout_.reset();
    stderr_.reset();
  });
  std::string out;
  std::string err;
  if (const auto hook = collect_output_hook()) hook(pid_);
  StopAwarePoll poller(stop);
  std::vector<pollfd> fds;
  std::vector<char> buf(64 * 1024);
  // Loops until both pipes reach EOF, and only then waits for the status. A child's exit alone
  // does not end collection while output is still buffered or something it started holds a pipe.
  while (stdout_.valid() || stderr_.valid()) {
    fds.clear();
    if (stdout_.valid()) fds.push_back(pollfd{stdout_.get(), POLLIN, 0});
    if (stderr_.valid()) fds.push_back(pollfd{stderr_.get(), POLLIN, 0});
    if (auto r = poller.poll(fds, deadline); !r) {
      // A stop decides only while the child runs: a command that had already ended keeps its
      // result, as every other finished call does.
      if (r.error().is_cancelled()) {
        if (auto ended = output_if_ended(out, err)) return std::move(*ended);
      }
      return std::unexpected(r.error());
    }
    // Each ready pipe is drained until EAGAIN, so a full pipe is emptied in one pass; a POLLHUP
    // also counts as ready and ends in a read of 0. Once stdout is reset its get() is -1, so a
    // later entry can only match stderr.
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      UniqueFd& stream = p.fd == stdout_.get() ? stdout_ : stderr_;
      std::string& sink = p.fd == stdout_.get() ? out : err;
      for (;;) {
        const ssize_t n = ::read(stream.get(), buf.data(), buf.size());
        if (n > 0) {
          sink.append(buf.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) {
          stream.reset();
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(ProcessError::Kind::kIo, errno);
      }
    }
  }
  // Uses the same stop and deadline. If this fails, the output read so far is discarded and the
  // child keeps running.
  auto status = wait_until(std::move(stop), deadline);
  if (!status) return std::unexpected(status.error());
  return CollectedOutput{*status, std::move(out), std::move(err)};
}

// With own_group_, the negative pid sends SIGKILL to the whole process group, reaching whatever
// the child started in it; the blocking wait then collects the status.
void ChildProcess::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  if (!wait()) {
    // The pid is no longer ours to wait for; make sure it is never signalled again.
    pid_ = -1;
    pidfd_.reset();
  }
}

// Closes the pipes but neither kills nor waits; a child still running goes to the reaper.
void ChildProcess::leave_running() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0 || status_) return;
  release_to_reaper();
}

// Returns the revents of `fd`, which may hold POLLERR or POLLHUP rather than the events asked for.
std::expected<short, ProcessError> wait_fd(int fd, short events, std::stop_token stop,
                                           Deadline deadline) {
  StopAwarePoll poller(std::move(stop));
  std::vector<pollfd> fds{pollfd{fd, events, 0}};
  if (auto r = poller.poll(fds, deadline); !r) return std::unexpected(r.error());
  return fds[0].revents;
}

// Reads at once when data is there and waits only on EAGAIN, so `fd` should be non-blocking; a
// blocking one would sleep in read, deaf to the stop. A result of 0 is end of file.
std::expected<std::size_t, ProcessError> read_some(int fd, std::span<char> buf,
                                                   std::stop_token stop, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ProcessError::Kind::kIo, errno);
    if (auto r = wait_fd(fd, POLLIN, stop, deadline); !r) return std::unexpected(r.error());
  }
}

// Loops over partial writes, waiting for POLLOUT on EAGAIN. On an error partway through, the bytes
// already written stay written, and the error does not say how many they were.
std::expected<void, ProcessError> write_all(int fd, std::string_view data, std::stop_token stop,
                                            Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(ProcessError::Kind::kIo, errno);
    }
    if (auto r = wait_fd(fd, POLLOUT, stop, deadline); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kavro::support
