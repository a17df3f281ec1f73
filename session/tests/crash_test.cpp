// A process killed in the middle of a save must leave the last committed save complete:
// a child saves a growing session over and over and is killed with SIGKILL at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "kavro/session/store.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "numbered_session.hpp"

namespace kavro::session {
namespace {

// The state after `n` messages, the same in every process.
Session session_with(std::size_t n) {
  Session s = fixture::numbered_session("crash", n, 200);
  for (std::size_t i = 1; i < n; i += 2) {
    s.messages[i].tool_calls = std::vector<ToolCallRecord>{{"c", "read", "{}"}};
  }
  return s;
}

// Saves n+1, n+2, ... forever. Before each save it writes one byte to `ack`, so k bytes
// mean that the saves up to n+k-1 have committed and the one of n+k has begun.
[[noreturn]] void child_loop(const std::filesystem::path& db, std::size_t n, int ack) {
  auto store = SessionStore::open(db);
  if (!store) _exit(2);
  for (;;) {
    ++n;
    const Session s = session_with(n);
    const char byte = 1;
    if (write(ack, &byte, 1) != 1) _exit(4);
    if (!(*store)->save(s)) _exit(3);
  }
}

TEST(CrashSafety, KilledSaveLeavesThePreviousStateComplete) {
  testsupport::TempDir dir;
  const auto db = dir.path() / "sessions.db";
  std::size_t committed = 150;
  {
    auto store = SessionStore::open(db);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->save(session_with(committed)).has_value());
  }

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(db, committed, fds[1]);
    }
    close(fds[1]);
    // Wait until a random save has begun, then let it run a random while (a spin, not a
    // sleep: only where the kill lands depends on it) and kill.
    const int acks = std::uniform_int_distribution<int>(1, 4)(rng);
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    int got = 0;
    char buf;
    while (got < acks && read(fds[0], &buf, 1) == 1) ++got;
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    while (read(fds[0], &buf, 1) == 1) ++got;  // every save the child began
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto store = SessionStore::open(db);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto loaded = (*store)->load("crash");
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message();
    // Every save before the last one begun committed; the last one did or did not, whole.
    const std::size_t n = loaded->messages.size();
    ASSERT_GE(n + 1, committed + static_cast<std::size_t>(got)) << "round " << round;
    ASSERT_LE(n, committed + static_cast<std::size_t>(got)) << "round " << round;
    ASSERT_EQ(*loaded, session_with(n)) << "round " << round;
    committed = n;
  }
}

}  // namespace
}  // namespace kavro::session
