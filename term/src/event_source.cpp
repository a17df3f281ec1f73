// Event source over the terminal's input descriptor.
#include "kavro/term/event_source.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kavro::term {
namespace {

using Clock = std::chrono::steady_clock;

int poll_ms(Clock::duration wait) {
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before its deadline and spins once more.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

std::expected<bool, TermError> EventSource::poll(std::chrono::milliseconds timeout) {
  return wait_for_event(timeout, wake_fd_);
}

std::expected<bool, TermError> EventSource::wait_for_event(std::chrono::milliseconds timeout,
                                                           int wake_fd) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (parser_.has_event()) return true;
    const auto now = Clock::now();
    if (esc_deadline_ && now >= *esc_deadline_) {
      parser_.flush();
      esc_deadline_.reset();
      continue;
    }
    auto until = deadline;
    if (esc_deadline_) until = std::min(until, *esc_deadline_);
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const pollfd& pfd = fds[0];
    const int r = ::poll(fds.data(), wake_fd >= 0 ? 2 : 1, poll_ms(until - now));
    if (r < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(TermError{TermError::Kind::kIo, "poll the terminal", errno});
    }
    if (r == 0) {
      const auto after = Clock::now();
      if (after >= deadline && !(esc_deadline_ && after >= *esc_deadline_)) return false;
      continue;
    }
    // Keys that are already there are read first; the wake-up stays readable for the next poll.
    if (pfd.revents == 0) return false;
    if ((pfd.revents & POLLNVAL) != 0) {
      return std::unexpected(TermError{TermError::Kind::kIo, "poll the terminal", EBADF});
    }
    // Readable, hung up or failed: the read tells which (a hang-up reads as end of input or EIO).
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n == 0) {
      return std::unexpected(TermError{TermError::Kind::kEndOfInput, "read from the terminal", 0});
    }
    if (n < 0) {
      if (errno == EINTR) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if ((pfd.revents & POLLIN) != 0) continue;
        // Hang-up or error with nothing to read: polling again would wake at once, for ever.
        return std::unexpected(TermError{TermError::Kind::kHangUp, "read from the terminal", 0});
      }
      if (errno == EIO) {
        // A pseudo-terminal whose other side closed reads as EIO.
        return std::unexpected(TermError{TermError::Kind::kHangUp, "read from the terminal", EIO});
      }
      return std::unexpected(TermError{TermError::Kind::kIo, "read from the terminal", errno});
    }
    parser_.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // The wait for a cut-short sequence runs from when it began, so bytes that never complete
    // it cannot hold it back for ever; a read that completed keys starts a new wait.
    if (!parser_.has_pending()) {
      esc_deadline_.reset();
    } else if (!esc_deadline_ || parser_.has_event()) {
      esc_deadline_ = Clock::now() + esc_wait_;
    }
  }
}

std::expected<Event, TermError> EventSource::read() {
  while (!parser_.has_event()) {
    // Only the terminal: the other descriptor stays readable until its owner drains it, and
    // would turn this wait into a busy loop.
    auto ready = wait_for_event(std::chrono::milliseconds(60'000), -1);
    if (!ready) return std::unexpected(ready.error());
  }
  return *parser_.next();
}

}  // namespace kavro::term
