// One detached thread does every fork, so the death signal is tied to a thread that never ends
// before the process. It keeps all signals blocked: a forked child then cannot run one of
// kavro's handlers before its dispositions are reset. Its state is never destroyed, because it
// may still be waiting while static destructors run at exit.
#include "tied_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace kavro::support::detail {
namespace {

[[noreturn]] void report_and_exit(int status_fd, int err) {
  while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only. Reports a failure as its errno on
// `status_fd` and ends; success is the status pipe closing on exec.
[[noreturn]] void run_child(const TiedSpawnPlan& plan, pid_t parent, int status_fd) {
  const auto fail = [status_fd](int err) { report_and_exit(status_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have ended before the request was made; then nobody would send the signal.
  if (::getppid() != parent) ::_exit(127);
  if (plan.own_process_group && ::setpgid(0, 0) != 0) fail(errno);

  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.dup_from[fd] >= 0) {
      if (::dup2(plan.dup_from[fd], fd) < 0) fail(errno);
    } else if (plan.null[fd]) {
      const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) fail(errno);
      if (null_fd != fd) {
        if (::dup2(null_fd, fd) < 0) fail(errno);
        ::close(null_fd);
      }
    }
  }

  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // As execvp: a candidate that is missing or not a folder moves on; one found but not
  // executable is remembered; anything else stops the search.
  bool denied = false;
  int last = ENOENT;
  for (const std::string& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv, plan.envp);
    last = errno;
    if (last == EACCES) {
      denied = true;
    } else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
               last != ETIMEDOUT) {
      fail(last);
    }
  }
  report_and_exit(status_fd, denied ? EACCES : last);
}

std::expected<pid_t, int> fork_and_exec(const TiedSpawnPlan& plan) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan, parent, status_pipe[1]);
  const int fork_errno = errno;
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    return std::unexpected(fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == 0) return pid;  // closed by the exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == sizeof child_errno ? child_errno : EIO);
}

class Spawner {
 public:
  std::expected<pid_t, int> spawn(const TiedSpawnPlan& plan) {
    Job job{&plan, std::nullopt};
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    const TiedSpawnPlan* plan;
    std::optional<std::expected<pid_t, int>> result;
  };

  [[noreturn]] void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      auto result = fork_and_exec(*job->plan);
      std::lock_guard lock(mu_);
      job->result = result;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

Spawner* g_spawner = nullptr;
std::mutex g_spawner_mu;

Spawner& spawner() {
  static const bool registered = [] {
    // A process forked from this one (without exec) has no spawner thread: it starts its own.
    ::pthread_atfork([] { g_spawner_mu.lock(); }, [] { g_spawner_mu.unlock(); },
                     [] {
                       g_spawner = nullptr;
                       g_spawner_mu.unlock();
                     });
    return true;
  }();
  (void)registered;
  std::lock_guard lock(g_spawner_mu);
  if (g_spawner == nullptr) g_spawner = new Spawner();
  return *g_spawner;
}

}  // namespace

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) {
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    // An empty element means the current folder.
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::expected<pid_t, int> spawn_tied(const TiedSpawnPlan& plan) { return spawner().spawn(plan); }

}  // namespace kavro::support::detail
