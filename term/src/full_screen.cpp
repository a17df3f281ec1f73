// Full-screen set-up and tear-down, and the hooks that restore the terminal when the process
// ends abnormally. Everything the hooks touch is plain static data written before the step
// bits that publish it, so a signal handler on any thread can read it without locks.
#include "kavro/term/full_screen.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "kavro/support/io_error.hpp"

namespace kavro::term {
namespace {

// What has been switched on and not yet switched off. Set before each step is taken, so a crash
// in the middle of a step still undoes it (undoing a step that did not happen is harmless).
enum Step : unsigned { kRaw = 1U << 0, kPaste = 1U << 1, kAlternate = 1U << 2, kFlags = 1U << 3 };

std::atomic<unsigned> g_steps{0};
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_cursor_hidden{false};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

int g_in_fd = -1;
int g_out_fd = -1;
termios g_saved{};

// Returns 0 or the errno of the failing write. Async-signal-safe. A non-blocking terminal that
// is full gets a short bounded wait rather than an endless one.
int write_all_fd(int fd, const char* data, std::size_t len) noexcept {
  int waits = 0;
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 20) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

int write_sequence(std::string_view bytes) noexcept {
  return write_all_fd(g_out_fd, bytes.data(), bytes.size());
}

void report(std::string_view what, int errnum) {
  const std::string line = fmt::format("{}: {}\n", what, support::os_error_text(errnum));
  (void)write_all_fd(STDERR_FILENO, line.data(), line.size());
}

// "Failed to restore terminal: os error N": strerror is not async-signal-safe.
void report_from_hook(int errnum) noexcept {
  char line[64];
  std::size_t len = 0;
  for (const char c : std::string_view("Failed to restore terminal: os error ")) line[len++] = c;
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(errnum);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  while (count > 0) line[len++] = digits[--count];
  line[len++] = '\n';
  (void)write_all_fd(STDERR_FILENO, line, len);
}

// Undoes every step still recorded, in tear-down order. Async-signal-safe.
void restore_from_hook() noexcept {
  const unsigned steps = g_steps.exchange(0);
  if (steps == 0) return;
  int failure = 0;
  if ((steps & kRaw) && ::tcsetattr(g_in_fd, TCSANOW, &g_saved) != 0) failure = errno;
  std::array<char, 64> bytes{};
  std::size_t len = 0;
  const auto add = [&](std::string_view s) {
    std::memcpy(bytes.data() + len, s.data(), s.size());
    len += s.size();
  };
  if (steps & kPaste) add(control::kBracketedPasteOff);
  if (steps & kFlags) add(control::kPopKeyboardFlags);
  if (steps & kAlternate) add(control::kLeaveAlternateScreen);
  add(control::kShowCursor);
  if (const int e = write_all_fd(g_out_fd, bytes.data(), len); e != 0 && failure == 0) failure = e;
  if (failure != 0) report_from_hook(failure);
}

// Signals that end the process by default: a crash, or a request to stop from outside (in raw
// mode the keyboard sends none of them, so these come from another process or a hang-up).
constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::array kStopSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

std::array<struct sigaction, NSIG> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
// A stack overflow cannot run the handler on the overflowing stack.
alignas(16) std::array<char, 64 * 1024> g_alt_stack{};

bool is_crash_signal(int sig) {
  for (const int s : kCrashSignals) {
    if (s == sig) return true;
  }
  return false;
}

extern "C" void on_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  restore_from_hook();
  ::sigaction(sig, &g_previous[sig], nullptr);
  // A fault raised by the kernel happens again when the handler returns and then meets the
  // previous handler with its real details; anything sent must be sent again. The signal is
  // blocked while this runs, so it arrives right after the return.
  const bool kernel_fault = info != nullptr && info->si_code > 0 && is_crash_signal(sig);
  if (!kernel_fault) ::raise(sig);
  errno = saved_errno;
}

void on_terminate() {
  restore_from_hook();
  // The earlier handler writes the crash report and sets the exit status.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_once() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack.data();
    alt.ss_size = g_alt_stack.size();
    ::sigaltstack(&alt, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  for (const int sig : kCrashSignals) ::sigaction(sig, &action, &g_previous[sig]);
  for (const int sig : kStopSignals) {
    ::sigaction(sig, &action, &g_previous[sig]);
    // A signal the process was started to ignore (nohup, a background job) stays ignored.
    if (!(g_previous[sig].sa_flags & SA_SIGINFO) && g_previous[sig].sa_handler == SIG_IGN) {
      ::sigaction(sig, &g_previous[sig], nullptr);
    }
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

void install_terminal_restore_hooks() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

void FullScreen::set_cursor_hidden(bool hidden) noexcept { g_cursor_hidden.store(hidden); }

std::expected<FullScreen, support::Error> FullScreen::enter(int in_fd, int out_fd) {
  if (!::isatty(out_fd)) {
    return std::unexpected(support::Error(
        "the full-screen interface needs a terminal, but standard output is not one"));
  }
  if (!::isatty(in_fd)) {
    return std::unexpected(support::Error(
        "the full-screen interface needs a terminal, but standard input is not one"));
  }
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) {
    return std::unexpected(support::Error(support::os_error_text(errno)));
  }
  if (g_in_use.exchange(true)) {
    return std::unexpected(support::Error("the terminal is already in full-screen mode"));
  }
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_saved = saved;
  g_cursor_hidden.store(false);
  install_terminal_restore_hooks();

  FullScreen screen;
  screen.active_ = true;
  const auto undo = [&](int errnum) {
    (void)screen.leave();
    return std::unexpected(support::Error(support::os_error_text(errnum)));
  };
  termios raw = saved;
  ::cfmakeraw(&raw);
  g_steps.fetch_or(kRaw);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return undo(errno);
  g_steps.fetch_or(kPaste);
  if (const int e = write_sequence(control::kBracketedPasteOn)) return undo(e);
  g_steps.fetch_or(kAlternate);
  if (const int e = write_sequence(control::kEnterAlternateScreen)) return undo(e);
  g_steps.fetch_or(kFlags);
  if (const int e = write_sequence(control::kPushKeyboardFlags)) return undo(e);
  return screen;
}

FullScreen::FullScreen(FullScreen&& other) noexcept
    : active_(std::exchange(other.active_, false)) {}

FullScreen::~FullScreen() { (void)leave(); }

std::expected<void, support::Error> FullScreen::leave() {
  if (!active_) return {};
  active_ = false;
  // Each step is claimed before it is done, so a signal arriving meanwhile never repeats it.
  const auto claim = [](unsigned step) { return (g_steps.fetch_and(~step) & step) != 0; };
  std::optional<support::Error> first;
  const auto keep = [&](int errnum) {
    if (!first) first = support::Error(support::os_error_text(errnum));
  };

  const bool raw = claim(kRaw);
  if (raw && ::tcsetattr(g_in_fd, TCSANOW, &g_saved) != 0) keep(errno);
  // Failures to switch paste or the flags off are not worth failing the run for.
  if (claim(kPaste)) (void)write_sequence(control::kBracketedPasteOff);
  if (claim(kFlags)) (void)write_sequence(control::kPopKeyboardFlags);
  const bool alternate = claim(kAlternate);
  if (alternate) {
    if (const int e = write_sequence(control::kLeaveAlternateScreen)) keep(e);
  }
  // The final restore repeats the two that matter most.
  if (raw && ::tcsetattr(g_in_fd, TCSANOW, &g_saved) != 0) {
    report("Failed to restore terminal", errno);
  }
  if (alternate) {
    if (const int e = write_sequence(control::kLeaveAlternateScreen)) {
      report("Failed to restore terminal", e);
    }
  }
  if (g_cursor_hidden.exchange(false)) {
    if (const int e = write_sequence(control::kShowCursor)) report("Failed to show the cursor", e);
  }
  g_in_use.store(false);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace kavro::term
