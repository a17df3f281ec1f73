// A piece of work on a thread of its own, as the full-screen interface runs turns and slash
// commands: the caller keeps drawing and reading keys, asks whether the work has finished,
// takes its output once, and can ask it to stop (it unwinds at its next wait).
//
// Spawning never waits. While the HTTP library loads in the background, starting a thread
// would wait for the dynamic loader (up to the whole load, with every key unread), so the thread
// is then started by the loader as soon as the load has ended; a stop asked for meanwhile is
// seen by the work as soon as it runs.
//
// The work function owns what it captured; those captures are released before the end is
// reported, so whoever waited for the end may destroy what the work used. The work must not
// throw: it turns a failure into its output. Dropping the handle does not stop the work.
// Thread safety: a handle may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "kavro/llm/factory.hpp"

namespace kavro::tui {

template <typename Output>
class BackgroundTask {
  struct Private {};

 public:
  explicit BackgroundTask(Private) : id_(next_id().fetch_add(1)) {}

  // Starts `work(stop_token)` on a new thread. `on_finish`, when given, is called on that
  // thread once the end can be seen (is_finished is true), with no lock held.
  template <typename Work>
  static std::shared_ptr<BackgroundTask> spawn(Work work, std::function<void()> on_finish = {}) {
    auto task = std::make_shared<BackgroundTask>(Private{});
    auto body = [task, work = std::move(work), on_finish = std::move(on_finish)]() mutable {
      Output output = work(task->stop_.get_token());
      { [[maybe_unused]] const Work done = std::move(work); }
      {
        std::lock_guard lock(task->mutex_);
        task->output_ = std::move(output);
        task->finished_ = true;
        task->done_.notify_all();
      }
      if (on_finish) on_finish();
    };
    // Shared, because the start may be kept as a copyable function until the load ends.
    auto start = std::make_shared<decltype(body)>(std::move(body));
    llm::after_http_client_preload([start] { std::thread(std::move(*start)).detach(); });
    return task;
  }

  // A number that tells this task apart from the process's other tasks.
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] bool is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Waits at most `limit`; true once the work has finished.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return finished_; });
  }
  // The output once the work has finished; nothing before that or after it was taken.
  [[nodiscard]] std::optional<Output> take_output() {
    std::lock_guard lock(mutex_);
    if (!finished_) return std::nullopt;
    return std::exchange(output_, std::nullopt);
  }
  // Asks the work to stop; returns at once.
  void request_stop() { stop_.request_stop(); }

 private:
  static std::atomic<std::uint64_t>& next_id() {
    static std::atomic<std::uint64_t> next{1};
    return next;
  }

  const std::uint64_t id_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  bool finished_ = false;
  std::optional<Output> output_;
};

}  // namespace kavro::tui
