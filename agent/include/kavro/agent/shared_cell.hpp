// A value behind a read-write lock, shared between the agent and the interface: readers copy
// the value out and release the lock at once, so no lock is ever held across a wait.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kavro::agent {

template <typename T>
class SharedCell {
 public:
  explicit SharedCell(T value) : value_(std::move(value)) {}

  [[nodiscard]] T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace kavro::agent
