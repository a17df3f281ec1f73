// The X11 clipboard against a real X server (Xvfb) and a real reader (xclip): the copied text is
// still there after the copy returned, in every offered form, also when it needs an incremental
// transfer, and another program can take the clipboard over. Skipped when Xvfb or xclip is
// missing (scripts/setup installs both).
#include "kavro/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "copy_hook_for_testing.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/testsupport/xvfb.hpp"

namespace kavro::clipboard {
namespace {

using namespace std::chrono_literals;
using testsupport::on_path;
using testsupport::Xvfb;

struct XclipResult {
  int status = -1;
  std::string out;
};

XclipResult xclip(std::vector<std::string> args, std::string input = {}) {
  support::SpawnOptions spawn;
  spawn.program = "xclip";
  spawn.args = std::move(args);
  spawn.stdin_mode = support::Stdio::kPipe;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.stderr_mode = support::Stdio::kPipe;
  spawn.kill_on_drop = true;
  auto child = support::ChildProcess::spawn(spawn);
  if (!child) return {};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  if (!input.empty()) (void)support::write_all(child->stdin_fd(), input, {}, deadline);
  child->close_stdin();
  auto collected = child->collect_output({}, deadline);
  if (!collected) return {};
  return {collected->status.code().value_or(-1), collected->out};
}

XclipResult read_clipboard(const std::string& target = "") {
  std::vector<std::string> args{"-o", "-selection", "clipboard"};
  if (!target.empty()) args.insert(args.end(), {"-t", target});
  return xclip(std::move(args));
}

using Copied = std::expected<void, CopyError>;

Copied setup_failed(std::string what) {
  return Copied(std::unexpected(CopyError(support::Error("test set-up", {std::move(what)}))));
}

// Copies `text` with a stop that comes after the serving thread answered the copy's request and
// before the copy looked at the answer. `meanwhile` runs once the request is queued.
Copied copy_stopped_once_answered(X11Clipboard& clipboard, const std::string& text,
                                  const std::function<void()>& meanwhile) {
  // Shared with the hook: the serving thread may still be on its way out of it when this returns.
  struct Answered {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  const auto answered = std::make_shared<Answered>();
  std::stop_source stop;
  bool answered_in_time = false;
  set_copy_hook_for_testing([&, answered](CopyPoint point) {
    if (point == CopyPoint::kAnswered) {
      const std::lock_guard lock(answered->mutex);
      answered->done = true;
      answered->changed.notify_all();
      return;
    }
    meanwhile();
    std::unique_lock lock(answered->mutex);
    answered_in_time = answered->changed.wait_for(lock, 20s, [&] { return answered->done; });
    stop.request_stop();
  });
  const support::ScopeExit unhook([] { set_copy_hook_for_testing({}); });
  Copied copied = clipboard.set_text(text, 20s, stop.get_token());
  if (!answered_in_time) return setup_failed("the request was not answered");
  return copied;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) saved_display_ = display;
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; X11 clipboard test skipped";
    if (!on_path("xclip")) GTEST_SKIP() << "xclip is not installed; X11 clipboard test skipped";
    if (auto started = Xvfb::start()) server_.emplace(std::move(*started));
    ASSERT_TRUE(server_) << "Xvfb did not start";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  void TearDown() override {
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  std::optional<std::string> saved_display_;
  std::optional<Xvfb> server_;
};

TEST_F(ClipboardTest, TextStaysReadableAfterTheCopyReturnedInEveryOfferedForm) {
  const std::string text = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\nsecond line\n";
  ASSERT_TRUE(copy_to_clipboard(text).has_value());

  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"", text},
      {"UTF8_STRING", text},
      {"text/plain", text},
      // Latin-1 keeps é and replaces what it cannot hold.
      {"STRING", "h\xE9llo ??\nsecond line\n"},
  };
  for (const auto& c : cases) {
    const XclipResult result = read_clipboard(c.target);
    EXPECT_EQ(result.status, 0) << c.target;
    EXPECT_EQ(result.out, c.expected) << "target " << c.target;
  }
  const XclipResult targets = read_clipboard("TARGETS");
  EXPECT_EQ(targets.out, "TARGETS\nTIMESTAMP\nUTF8_STRING\nSTRING\ntext/plain\n");

  // A second copy replaces the first.
  ASSERT_TRUE(copy_to_clipboard("next").has_value());
  EXPECT_EQ(read_clipboard().out, "next");
}

TEST_F(ClipboardTest, TextLargerThanOneRequestArrivesWholeIncrementally) {
  // Far beyond the core request limit (256 KiB), multi-byte characters straddling the pieces.
  std::string text;
  while (text.size() < 3 * 1024 * 1024)
    text += "\xE5\xAD\x97 line of text " + std::to_string(text.size()) + "\n";
  ASSERT_TRUE(copy_to_clipboard(text).has_value());
  const XclipResult result = read_clipboard();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), text.size());
  EXPECT_TRUE(result.out == text);
  // Twice, so the first transfer's end left nothing behind that spoils the next.
  EXPECT_TRUE(read_clipboard("UTF8_STRING").out == text);
}

TEST_F(ClipboardTest, AnotherProgramTakesTheClipboardAndACopyTakesItBack) {
  auto clipboard = X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().chain().back();
  ASSERT_TRUE((*clipboard)->set_text("ours").has_value());
  EXPECT_EQ(read_clipboard().out, "ours");

  // xclip takes the selection and stays until it has served one paste.
  std::thread other([] {
    xclip({"-i", "-selection", "clipboard", "-quiet", "-loops", "1"}, "theirs");
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((*clipboard)->serving() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*clipboard)->serving()) << "the owner did not notice it lost the clipboard";
  EXPECT_EQ(read_clipboard().out, "theirs");
  other.join();

  EXPECT_FALSE((*clipboard)->set_text("stale").has_value());
  ASSERT_TRUE(copy_to_clipboard("ours again").has_value());
  EXPECT_EQ(read_clipboard().out, "ours again");
}

// A copy stopped while the X server does not answer (stalled under load) never takes the
// clipboard, also once the server answers again: neither a copy that waits for its connection to
// open, nor one that waits on an open connection for the server to confirm the selection.
TEST_F(ClipboardTest, CopyStoppedWhileTheServerStallsNeverTakesTheClipboard) {
  enum class Connection { kToOpen, kOpen };
  // How the copy of `text`, stopped while the server stalls, ended. The server goes on only once
  // the copy can no longer take the clipboard: a server that went on before the copy saw the
  // stop would confirm the selection to it, and "copied" would then be the true answer. A copy
  // that opens its connection cannot end before the server goes on, and looks for the stop once
  // it is open; one on an open connection is held, once its request is queued, until the stop
  // is requested, and needs no server to see it.
  const auto copy_stopped_while_stalled = [&](const std::string& text,
                                              Connection connection) -> std::string {
    struct Held {
      std::mutex mutex;
      std::condition_variable_any changed;
      bool queued = false;
    } held;
    std::stop_source stop;
    // The serving thread may still call a copy of the hook after it was removed: it touches
    // `held` only on the copying thread's call.
    set_copy_hook_for_testing([&held, token = stop.get_token()](CopyPoint point) {
      if (point != CopyPoint::kQueued) return;
      std::unique_lock lock(held.mutex);
      held.queued = true;
      held.changed.notify_all();
      held.changed.wait_for(lock, token, 20s, [] { return false; });
    });
    const support::ScopeExit unhook([] { set_copy_hook_for_testing({}); });
    server_->stall(true);
    const support::ScopeExit go_on([&] { server_->stall(false); });
    std::optional<std::expected<void, CopyError>> copied;
    std::thread copy([&] { copied = copy_to_clipboard(text, stop.get_token()); });
    if (connection == Connection::kOpen) {
      std::unique_lock lock(held.mutex);
      // A copy that never queued its request may wait for the server: it goes on, so that the
      // copy ends and its outcome says what went wrong.
      if (!held.changed.wait_for(lock, 20s, [&] { return held.queued; })) server_->stall(false);
    }
    stop.request_stop();
    if (connection == Connection::kToOpen) server_->stall(false);
    copy.join();
    if (copied->has_value()) return "copied";
    return copied->error().is_cancelled() ? "cancelled" : copied->error().message();
  };

  // Nothing of ours is connected to this test's server yet: the copy opens a connection to it.
  EXPECT_EQ(copy_stopped_while_stalled("first", Connection::kToOpen), "cancelled");
  EXPECT_NE(read_clipboard().out, "first");

  ASSERT_TRUE(copy_to_clipboard("kept").has_value());
  ASSERT_EQ(read_clipboard().out, "kept");
  EXPECT_EQ(copy_stopped_while_stalled("replaced", Connection::kOpen), "cancelled");
  EXPECT_EQ(read_clipboard().out, "kept");
  // The connection goes on serving the next copy.
  ASSERT_TRUE(copy_to_clipboard("next").has_value());
  EXPECT_EQ(read_clipboard().out, "next");

  // A copy given up on after its time limit, while the server still had its request, reported
  // that it failed: the server's late answer does not make it happen after all.
  auto clipboard = X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().chain().back();
  ASSERT_TRUE((*clipboard)->set_text("ours").has_value());
  server_->stall(true);
  auto late = (*clipboard)->set_text("late", 50ms);
  server_->stall(false);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().chain().back(), "the X server did not confirm the clipboard in time");
  EXPECT_EQ(read_clipboard().out, "ours");
  ASSERT_TRUE((*clipboard)->set_text("after").has_value());
  EXPECT_EQ(read_clipboard().out, "after");
}

// A copy stopped before it took the clipboard comes back cancelled however its connection ends:
// a server that dies after the stop (here while it stalls), or had died already, or whose death
// answered the copy's request before the copy saw the stop, breaks the connection of a copy
// nobody waits for any more, and that is no failure of the copy.
TEST_F(ClipboardTest, CopyStoppedBeforeItTookTheClipboardStaysCancelledWhenTheServerDies) {
  // Runs `copy` on a thread of its own with a stop requested while the server stalls, then
  // kills the server, and hands back how the copy ended.
  const auto stopped_then_killed = [&](const std::function<Copied(std::stop_token)>& copy) {
    server_->stall(true);
    std::stop_source stop;
    std::optional<Copied> copied;
    std::thread copying([&] { copied = copy(stop.get_token()); });
    stop.request_stop();
    server_->kill();
    copying.join();
    return *copied;
  };
  struct Case {
    std::string name;
    std::function<Copied()> copy;
  };
  const std::vector<Case> cases{
      // Nothing of ours is connected to this server yet: the copy opens the connection, which
      // the stalled server holds until it dies.
      {"opening its connection",
       [&] {
         return stopped_then_killed(
             [](std::stop_token stop) { return copy_to_clipboard("first", stop); });
       }},
      {"waiting for the server to confirm the selection",
       [&] {
         auto clipboard = X11Clipboard::open();
         if (!clipboard) return setup_failed(clipboard.error().chain().back());
         if (!(*clipboard)->set_text("ours").has_value()) return setup_failed("first copy");
         return stopped_then_killed([&](std::stop_token stop) {
           return (*clipboard)->set_text("late", 20s, std::move(stop));
         });
       }},
      {"on a connection the dead server had broken already",
       [&]() -> Copied {
         auto clipboard = X11Clipboard::open();
         if (!clipboard) return setup_failed(clipboard.error().chain().back());
         server_->kill();
         const auto deadline = std::chrono::steady_clock::now() + 20s;
         while ((*clipboard)->serving() && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(10ms);
         }
         if ((*clipboard)->serving()) return setup_failed("the connection never broke");
         std::stop_source stop;
         stop.request_stop();
         return (*clipboard)->set_text("late", 20s, stop.get_token());
       }},
      // The stalled server cannot confirm the selection: it dies, and the broken connection
      // fails the request before the copy sees the stop.
      {"answered with a failure before it saw the stop",
       [&]() -> Copied {
         auto clipboard = X11Clipboard::open();
         if (!clipboard) return setup_failed(clipboard.error().chain().back());
         server_->stall(true);
         return copy_stopped_once_answered(**clipboard, "late", [&] { server_->kill(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with its server dead: it gets one of its own.
    server_.reset();
    auto started = Xvfb::start();
    ASSERT_TRUE(started) << "Xvfb did not start";
    server_.emplace(std::move(*started));
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    const Copied copied = c.copy();
    ASSERT_FALSE(copied.has_value()) << "a stopped copy took the clipboard";
    EXPECT_TRUE(copied.error().is_cancelled()) << "it failed instead: " << copied.error().message()
                                               << ": " << copied.error().chain().back();
  }
}

// A copy that had begun to take the clipboard when the stop came reports what happened: here the
// clipboard holds its text, so it is no cancelled copy.
TEST_F(ClipboardTest, CopyStoppedOnceItsTakingBeganReportsItsOutcome) {
  auto clipboard = X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().chain().back();
  const Copied copied = copy_stopped_once_answered(**clipboard, "taken", [] {});
  ASSERT_TRUE(copied.has_value()) << (copied.error().is_cancelled()
                                          ? std::string("cancelled")
                                          : copied.error().chain().back());
  EXPECT_EQ(read_clipboard().out, "taken");
}

// No X server is needed for these.
TEST(ClipboardWithoutDisplayTest, OpeningFailsWithAClearReason) {
  std::optional<std::string> saved;
  if (const char* display = std::getenv("DISPLAY")) saved = display;
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const std::vector<Case> cases{
      {std::nullopt, "no X11 display: DISPLAY is not set"},
      {"not a display", "invalid X11 display name \"not a display\""},
      // A display number nobody serves.
      {":4093", "cannot connect to X11 display \":4093\""},
  };
  for (const auto& c : cases) {
    if (c.display) {
      ::setenv("DISPLAY", c.display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    auto opened = X11Clipboard::open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().chain(),
              (std::vector<std::string>{"open system clipboard", c.reason}));
  }
  ::unsetenv("DISPLAY");
  auto copied = copy_to_clipboard("text");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "open system clipboard");
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
}  // namespace kavro::clipboard
