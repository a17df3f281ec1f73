// A mutex that serves waiting callers in arrival order and lets a waiter give up when its stop
// token fires. MCP calls hold it for a whole request (up to the time-out), so a plain mutex
// would let a cancelled turn sit blocked behind another caller's slow server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace kavro::mcp {

class FairMutex {
 public:
  // Blocks until this caller's turn; false (without the lock) once `stop` is requested.
  [[nodiscard]] bool lock(std::stop_token stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool locked_ = false;
};

}  // namespace kavro::mcp
