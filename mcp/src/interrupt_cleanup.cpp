// A fixed table of atomics, because the signal handler may not allocate or lock.
#include "kavro/mcp/interrupt_cleanup.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

namespace kavro::mcp {
namespace {

constexpr int kSlots = 128;
std::array<std::atomic<pid_t>, kSlots> g_groups{};

// The signals that end kavro by default and can be caught: Ctrl+C, a polite kill, a closed
// terminal.
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, kSignals.size()> g_previous{};

extern "C" void on_ending_signal(int sig) {
  for (auto& group : g_groups) {
    const pid_t pgid = group.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  // Blocked while this handler runs; delivered with the previous disposition on return.
  ::raise(sig);
}

}  // namespace

void install_interrupt_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &action, &g_previous[i]);
      // An ignored signal (a run started in the background, or under nohup) stays ignored.
      if (g_previous[i].sa_handler == SIG_IGN && !(g_previous[i].sa_flags & SA_SIGINFO)) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
      }
    }
  });
}

int register_process_group(pid_t pgid) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    pid_t expected = 0;
    if (g_groups[i].compare_exchange_strong(expected, pgid)) return i;
  }
  return -1;
}

void unregister_process_group(int slot) noexcept {
  if (slot >= 0 && slot < kSlots) g_groups[slot].store(0);
}

}  // namespace kavro::mcp
