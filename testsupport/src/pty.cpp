/*
 * Helpers for tests that drive a program on a pseudo-terminal. open_pty makes a master/slave pair,
 * spawn_on_pty forks a child that uses the slave as its controlling terminal and standard streams,
 * read_until collects master output, and the termios checks compare terminal modes. Failures are
 * reported as gtest failures rather than thrown, so callers get an empty Pty or a -1 pid and the
 * test goes on. current_environment builds the env list for spawn_on_pty.
 */
#include "kavro/testsupport/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace kavro::testsupport {

Pty open_pty(unsigned short columns, unsigned short rows) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  // A size is passed only when either dimension is nonzero; 0 by 0 keeps the kernel's default.
  if (::openpty(&master, &slave, nullptr, nullptr, columns != 0 || rows != 0 ? &size : nullptr) !=
      0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  return {support::UniqueFd(master), support::UniqueFd(slave)};
}

termios modes_of(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

// Compares only the four flag words plus VMIN and VTIME, not other control characters or speeds.
void expect_same_modes(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
  EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

void expect_raw(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0U);
  EXPECT_EQ(t.c_oflag & OPOST, 0U);
}

// Polls in 50 ms slices so that `done` and the deadline are rechecked even while no output comes.
// A read of 0 or an error, such as after the slave side is closed, ends the loop early. Whatever
// was read is returned, even if `done` never held.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::steady_clock::duration limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

pid_t spawn_on_pty(const Pty& pty, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, bool stdin_null) {
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_text = argv;
  std::vector<std::string> env_text = env;
  std::vector<char*> args;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // setsid must come before TIOCSCTTY: it leaves the child a session leader with no controlling
  // terminal, which the ioctl needs. execve does not search PATH, so args[0] must be a path; exit
  // code 127 means exec failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(pty.slave.get(), TIOCSCTTY, 0);
    // Descriptors 0, 1 and 2 all become the slave.
    for (int fd = 0; fd < 3; ++fd) ::dup2(pty.slave.get(), fd);
    if (stdin_null) {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    ::close(pty.master.get());
    ::close(pty.slave.get());
    // A core-size limit of 0 keeps a crashing child from writing core files.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return pid;
}

// Copies environ except ASAN_OPTIONS, which is rebuilt and put last: an existing "detect_leaks=0"
// with extra "abort_on_error=1" gives "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1". The entry is
// left out when both are empty.
std::vector<std::string> current_environment(const std::string& asan_extra) {
  std::vector<std::string> out;
  const std::string_view asan = "ASAN_OPTIONS=";
  std::string asan_options;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(asan)) {
      asan_options = std::string(entry.substr(asan.size()));
    } else {
      out.emplace_back(entry);
    }
  }
  if (!asan_extra.empty()) {
    asan_options += (asan_options.empty() ? "" : ":") + asan_extra;
  }
  if (!asan_options.empty()) out.push_back(std::string(asan) + asan_options);
  return out;
}

}  // namespace kavro::testsupport
