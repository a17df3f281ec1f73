// The full-screen loop's bell: an eventfd, and the SIGWINCH handler that rings it.
#include "kavro/tui/app_wakeup.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kavro::tui {
namespace {

// The descriptor the resize handler writes to; -1 when none is registered.
std::atomic<int> g_resize_fd{-1};
struct sigaction g_previous_winch {};
bool g_installed = false;

void ring_fd(int fd) noexcept {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // Full (EAGAIN) already means "rung"; nothing else can fail on a valid eventfd.
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

extern "C" void on_winch(int) { ring_fd(g_resize_fd.load(std::memory_order_relaxed)); }

}  // namespace

AppWakeup::AppWakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AppWakeup::~AppWakeup() {
  if (g_resize_fd.load() == fd_ && fd_ >= 0) ring_on_resize(nullptr);
  if (fd_ >= 0) ::close(fd_);
}

void AppWakeup::ring() const noexcept { ring_fd(fd_); }

void AppWakeup::clear() const noexcept {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

void AppWakeup::ring_on_resize(const AppWakeup* wakeup) {
  g_resize_fd.store(wakeup != nullptr ? wakeup->fd_ : -1);
  if (wakeup != nullptr && !g_installed) {
    struct sigaction action {};
    action.sa_handler = on_winch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    g_installed = ::sigaction(SIGWINCH, &action, &g_previous_winch) == 0;
  } else if (wakeup == nullptr && g_installed) {
    ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
    g_installed = false;
  }
}

}  // namespace kavro::tui
