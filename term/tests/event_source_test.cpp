// The event poll over real descriptors: a pipe for input that comes and ends, a pseudo-terminal
// for a terminal that hangs up.
#include "kavro/term/event_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kavro::term {
namespace {

using namespace std::chrono_literals;

class EventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds_[2] = {-1, -1};
};

TEST_F(EventSourceTest, DeliversKeysAndPastes) {
  EventSource source(fds_[0]);
  auto ready = source.poll(0ms);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);

  send("a\x1b[200~one\n");
  ready = source.poll(5s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready);
  auto e = source.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<KeyEvent>(*e), KeyEvent::character(U'a'));
  // The paste is still open: no event yet, and no lone-Esc wait turns it into keys.
  ready = source.poll(80ms);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  send("two\x1b[201~");
  e = source.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<PasteEvent>(*e).text, "one\ntwo");
}

// A caller that waits for other work too is woken by its descriptor, but keys come first.
TEST_F(EventSourceTest, ReadableWakeDescriptorEndsTheWaitAfterWaitingKeys) {
  int wake[2] = {-1, -1};
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  EventSource source(fds_[0]);
  source.also_wake_on(wake[0]);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  send("k");
  auto ready = source.poll(60s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready);
  EXPECT_EQ(std::get<KeyEvent>(*source.read()), KeyEvent::character(U'k'));
  const auto before = std::chrono::steady_clock::now();
  ready = source.poll(60s);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "woken, not timed out";
  ::close(wake[0]);
  ::close(wake[1]);
}

// The scheduler's view of a thread of this process: 'S' while it sleeps in a wait, 'R' while it
// runs or is about to.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// read() waits for the terminal alone: a readable wake descriptor, which only its owner drains,
// must not turn the wait into a busy loop.
TEST_F(EventSourceTest, ReadSleepsWhileOnlyTheWakeDescriptorIsReadable) {
  int wake[2] = {-1, -1};
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EventSource source(fds_[0]);
  source.also_wake_on(wake[0]);
  std::atomic<pid_t> reader{0};
  std::expected<Event, TermError> got = std::unexpected(TermError{});
  std::thread thread([&] {
    reader = ::gettid();
    got = source.read();
  });
  bool slept = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!slept && std::chrono::steady_clock::now() < deadline) {
    slept = reader != 0 && thread_state(reader) == 'S';
    if (!slept) std::this_thread::sleep_for(1ms);
  }
  send("k");
  thread.join();
  EXPECT_TRUE(slept) << "the read never slept while the wake descriptor was readable";
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<KeyEvent>(*got), KeyEvent::character(U'k'));
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST_F(EventSourceTest, LoneEscAfterTheWait) {
  EventSource source(fds_[0], 20ms);
  send("\x1b");
  // Held at first: it may be the start of a sequence.
  auto ready = source.poll(0ms);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  // The rest of the sequence in the next read makes it one key.
  send("[A");
  auto e = source.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<KeyEvent>(*e), KeyEvent::key(KeyCode::kUp));

  // Nothing follows: a poll longer than the wait gives the Esc key.
  send("\x1b");
  const auto start = std::chrono::steady_clock::now();
  ready = source.poll(5s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  e = source.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<KeyEvent>(*e), KeyEvent::key(KeyCode::kEsc));
}

TEST_F(EventSourceTest, EndOfInputIsAnErrorEveryTime) {
  EventSource source(fds_[0]);
  send("x");
  ::close(fds_[1]);
  fds_[1] = -1;
  auto e = source.read();
  ASSERT_TRUE(e);
  for (int i = 0; i < 3; ++i) {
    const auto ready = source.poll(5s);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind, TermError::Kind::kEndOfInput);
    EXPECT_EQ(ready.error().message(), "read from the terminal: end of input");
  }
  EXPECT_FALSE(source.read());
}

TEST_F(EventSourceTest, InterruptedWaitIsNoEvent) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  EventSource source(fds_[0]);
  std::atomic<bool> done{false};
  const pthread_t self = ::pthread_self();
  std::thread kicker([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto ready = source.poll(10s);
  done = true;
  kicker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(EventSourcePty, HangUpIsAnError) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  EventSource source(slave);
  ::close(master);
  const auto ready = source.poll(5s);
  ASSERT_FALSE(ready);
  // Linux reads a pseudo-terminal whose other side is gone as end of file or as EIO.
  EXPECT_NE(ready.error().kind, TermError::Kind::kIo) << ready.error().message();
  EXPECT_FALSE(source.poll(5s));
  ::close(slave);
}

}  // namespace
}  // namespace kavro::term
