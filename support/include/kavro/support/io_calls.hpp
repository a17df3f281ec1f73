// The system calls by which kavro writes files (the file tools, the configuration's files), in
// one place, so tests can make them fail the way a full or failing disk does and check that
// nothing is lost. Outside a test the seam costs one atomic load per call.
//
// Thread safety: the calls are as thread-safe as the system calls they wrap. An IoFault is
// made and destroyed by a test while no other thread is inside these calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <string_view>

namespace kavro::support {

// open(2) and openat(2); the descriptor, or -1 with errno set.
[[nodiscard]] int open_file(const char* path, int flags, mode_t mode = 0);
[[nodiscard]] int open_file_at(int dir, const char* path, int flags, mode_t mode = 0);

// All of `data` to `fd` through write(2), going on after short writes and EINTR. Error: the
// errno of the write that failed; what was written before it stays written.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view data);

// All of `data` to `fd` at `offset` through pwrite(2), as write_all.
[[nodiscard]] std::expected<void, int> write_all_at(int fd, std::string_view data, off_t offset);

// fsync(2): 0, or -1 with errno set.
[[nodiscard]] int sync_file(int fd);

enum class IoCall { kOpen, kWrite, kSync };

// For tests only (nothing else makes one, and no input, setting or variable reaches it):
// while it lives, the `nth` call of kind `call` through the functions above (counted from 1
// since it was made, each write(2) or pwrite(2) of write_all counting once) and the
// `times - 1` calls after it fail with `error` without reaching the system. One at a time.
class IoFault {
 public:
  IoFault(IoCall call, unsigned nth, int error, unsigned times = 1);
  ~IoFault();
  IoFault(const IoFault&) = delete;
  IoFault& operator=(const IoFault&) = delete;

  // Calls of the fault's kind seen so far, and whether one of them was made to fail.
  [[nodiscard]] unsigned calls() const { return seen_.load(); }
  [[nodiscard]] bool fired() const { return seen_.load() >= nth_; }

  // Counts a call of kind `call`; true (with errno set) when it is to fail.
  [[nodiscard]] bool take(IoCall call);

 private:
  IoCall call_;
  unsigned nth_;
  int error_;
  unsigned times_;
  std::atomic<unsigned> seen_{0};
};

}  // namespace kavro::support
