// The reaper polls the pidfds of its children plus an eventfd that announces new ones, so it
// sleeps until something ends. Its state is never destroyed: the thread may still be polling
// while static destructors run at exit.
#include "process_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::support::detail {
namespace {

// Without pidfds (old kernels) the reaper has no event to sleep on and looks again this often.
constexpr int kTickMs = 50;

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void adopt(pid_t pid, UniqueFd pidfd) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(Entry{pid, std::move(pidfd)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  struct Entry {
    pid_t pid;
    UniqueFd pidfd;
  };

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      bool tick = !wake_.valid();
      if (wake_.valid()) fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& e : entries_) {
          if (e.pidfd.valid()) {
            fds.push_back(pollfd{e.pidfd.get(), POLLIN, 0});
          } else {
            tick = true;
          }
        }
      }
      const int n = ::poll(fds.data(), fds.size(), tick ? kTickMs : -1);
      if (n < 0 && errno != EINTR) tick = true;
      if (wake_.valid()) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof count);
      }
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const Entry& e) {
        int status = 0;
        pid_t r;
        do {
          r = ::waitpid(e.pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // Reaped, or not ours to wait for any more: either way nothing is left to do.
        return r != 0;
      });
    }
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  UniqueFd wake_;
  bool started_ = false;
};

Reaper& reaper() {
  static Reaper* const instance = new Reaper();
  return *instance;
}

}  // namespace

void reap_in_background(pid_t pid, UniqueFd pidfd) { reaper().adopt(pid, std::move(pidfd)); }

}  // namespace kavro::support::detail
