// The file-writing system calls behind one seam; see io_calls.hpp.
#include "kavro/support/io_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavro::support {
namespace {

// The single armed fault, or null. A second IoFault constructed while one is armed aborts the
// process.
std::atomic<IoFault*> armed{nullptr};

// Fast path when nothing is armed. Otherwise the armed fault decides, and it sets errno when it
// fires.
bool injected(IoCall call) {
  IoFault* fault = armed.load(std::memory_order_acquire);
  if (fault == nullptr) [[likely]] {
    return false;
  }
  return fault->take(call);
}

}  // namespace

IoFault::IoFault(IoCall call, unsigned nth, int error, unsigned times)
    : call_(call), nth_(nth), error_(error), times_(times) {
  IoFault* expected = nullptr;
  // Two at once would be a broken test: stop it loudly rather than inject the wrong fault.
  if (!armed.compare_exchange_strong(expected, this)) std::abort();
}

IoFault::~IoFault() { armed.store(nullptr, std::memory_order_release); }

// Counts only calls of its own kind, starting at 1. With nth 3 and times 2, the third and fourth
// such calls fail, and the fifth and later pass.
bool IoFault::take(IoCall call) {
  if (call != call_) return false;
  const unsigned n = seen_.fetch_add(1) + 1;
  if (n < nth_ || n - nth_ >= times_) return false;
  errno = error_;
  return true;
}

int open_file(const char* path, int flags, mode_t mode) {
  if (injected(IoCall::kOpen)) return -1;
  return ::open(path, flags, mode);
}

int open_file_at(int dir, const char* path, int flags, mode_t mode) {
  if (injected(IoCall::kOpen)) return -1;
  return ::openat(dir, path, flags, mode);
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // An injected failure looks like a real -1 with errno set by take. An injected EINTR is
    // retried like a real one and uses up one of the fault's times on each attempt.
    const ssize_t n = injected(IoCall::kWrite) ? -1 : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A short write is normal: only the written prefix is dropped, and the loop writes the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_all_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n =
        injected(IoCall::kWrite) ? -1 : ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset moves with the data, so the remainder lands after what was already written and
    // not over its start.
    offset += n;
  }
  return {};
}

int sync_file(int fd) {
  if (injected(IoCall::kSync)) return -1;
  return ::fsync(fd);
}

}  // namespace kavro::support
