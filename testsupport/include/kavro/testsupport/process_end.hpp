// Waiting for a process the test did not start (a server's own child, a grandchild) to end,
// without polling its pid: a pidfd turns readable once the process has exited.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::testsupport {

// True once `pid` has ended (gone, or a zombie of someone else), waiting up to 10 seconds.
inline bool process_ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 10000);
  ::close(fd);
  return n == 1;
}

}  // namespace kavro::testsupport
