// The tests' X server itself: it leaves no file behind and ends with the test program that
// started it, however that program ends, so neither the test programs that run beside it nor
// later runs ever meet it.
#include "kavro/testsupport/xvfb.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/support/child_process.hpp"
#include "kavro/support/unique_fd.hpp"

namespace kavro::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the process behind `pidfd` has ended by `deadline`: a pidfd turns readable when its
// process exits, whoever its parent is.
bool ended_by(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

// The inodes of the sockets open in the process whose descriptors `fd_dir` lists.
std::set<std::string> socket_inodes(const std::string& fd_dir) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[") && target.ends_with(']')) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The addresses of the unix sockets among `inodes`, as the table `net_unix` lists them: a path
// of the file system, or an abstract name that starts with '@'.
std::vector<std::string> socket_paths(const std::string& net_unix,
                                      const std::set<std::string>& inodes) {
  std::vector<std::string> paths;
  std::ifstream in(net_unix);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (inodes.contains(inode) && !path.empty()) paths.push_back(path);
  }
  return paths;
}

TEST(XvfbTest, ServerHasNoFileOfItsDisplay) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the test X server is not tried";
  auto server = Xvfb::start();
  ASSERT_TRUE(server) << "Xvfb did not start";
  // A server that is killed (as tests do, and as the end of a test program does) cannot remove
  // its files, and removing them afterwards could take those of a server that took the freed
  // display number meanwhile. What is asked of this server's own doing: the paths named after
  // its display may hold another server's stale files, which picking an abstract socket does
  // not see, so the sockets it holds are looked up by their inodes instead.
  const std::string proc = "/proc/" + std::to_string(server->pid());
  const std::set<std::string> sockets = socket_inodes(proc + "/fd");
  const std::vector<std::string> paths = socket_paths(proc + "/net/unix", sockets);
  ASSERT_FALSE(paths.empty()) << "the server listens on no unix socket";
  for (const std::string& path : paths) {
    EXPECT_TRUE(path.starts_with('@')) << path << " would stay behind a killed server";
  }
  // A lock file, where there is one, holds the pid of the server that made it.
  const std::string lock = "/tmp/.X" + server->display().substr(1) + "-lock";
  std::ifstream in(lock);
  pid_t holder = -1;
  if (in >> holder) {
    EXPECT_NE(holder, server->pid()) << lock << " would stay behind a killed server";
  }
}

TEST(XvfbTest, ServerEndsWithTheProgramThatStartedItWhenThatIsKilled) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the test X server is not tried";
  support::SpawnOptions spawn;
  spawn.program = XVFB_HOLDER;
  spawn.stdin_mode = support::Stdio::kNull;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.die_with_parent = true;
  spawn.kill_on_drop = true;
  auto holder = support::ChildProcess::spawn(spawn);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  std::string line;
  const auto started_by = Clock::now() + 30s;
  for (char c = 0;;) {
    const auto read = support::read_some(holder->stdout_fd(), {&c, 1}, {}, started_by);
    if (!read || *read == 0 || c == '\n') break;
    line.push_back(c);
  }
  ASSERT_FALSE(line.empty()) << "the program did not start its server";
  // Opened while the holder runs: until it is gone nobody else can reap its server, so the pid
  // is still that server's, and the pidfd keeps naming it after the holder's end.
  const support::UniqueFd server(
      static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(std::stoi(line)), 0)));
  ASSERT_TRUE(server.valid()) << "no such server: " << line;
  ASSERT_FALSE(ended_by(server.get(), Clock::now())) << "the server ended before its program";

  holder->kill();
  const bool ended = ended_by(server.get(), Clock::now() + 20s);
  // Left running, it would stay for good: nothing else ends it.
  if (!ended) {
    ::syscall(SYS_pidfd_send_signal, server.get(), SIGKILL, nullptr, 0);
    (void)ended_by(server.get(), Clock::now() + 20s);
  }
  EXPECT_TRUE(ended) << "the server outlived the program that started it";
}

}  // namespace
}  // namespace kavro::testsupport
