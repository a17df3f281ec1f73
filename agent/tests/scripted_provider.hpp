// A model service played from a script, so turn-loop tests decide exactly which events,
// errors and pauses each request gets. Every request is recorded; a test may also look at the
// world (the database, the files) at the moment a request arrives through on_request.
//
// Thread safety: enqueue(), requests() and the Signal/Release helpers may be used from any
// thread while a turn runs on another.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavro/llm/provider.hpp"

namespace kavro::agent::testing {

// A one-shot flag one thread opens and another waits for (with a deadline, so a broken
// test fails instead of hanging).
class Signal {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  // Waits until open() or until `stop` is requested; true when opened.
  [[nodiscard]] bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [&] { return open_; });
  }
  [[nodiscard]] bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// The script of one request.
struct ScriptedAnswer {
  // Opens `reached` (when given) and waits until `release` opens (when given) or the stop
  // token fires; a stop yields a Cancelled error, like a real provider.
  struct Block {
    std::shared_ptr<Signal> reached;
    std::shared_ptr<Signal> release;
  };
  using Step = std::variant<llm::StreamEvent, llm::LlmError, Block>;

  // When set, chat_stream itself fails with it (nothing streams).
  std::optional<llm::LlmError> request_error{};
  // When set, chat_stream blocks here before answering.
  std::optional<Block> block_request{};
  std::vector<Step> steps{};

  // Builders for the common shapes.
  ScriptedAnswer& text(std::string t) {
    steps.emplace_back(llm::StreamEvent{llm::TextDelta{std::move(t)}});
    return *this;
  }
  ScriptedAnswer& call(std::uint32_t index, std::optional<std::string> id,
                       std::optional<std::string> name, std::optional<std::string> args) {
    steps.emplace_back(llm::StreamEvent{
        llm::ToolCallDelta{index, std::move(id), std::move(name), std::move(args)}});
    return *this;
  }
  ScriptedAnswer& usage(std::uint32_t in, std::uint32_t out) {
    steps.emplace_back(llm::StreamEvent{llm::Usage{{in, out}}});
    return *this;
  }
  ScriptedAnswer& done() {
    steps.emplace_back(llm::StreamEvent{llm::Done{}});
    return *this;
  }
  ScriptedAnswer& error(llm::LlmError e) {
    steps.emplace_back(std::move(e));
    return *this;
  }
  ScriptedAnswer& block(std::shared_ptr<Signal> reached, std::shared_ptr<Signal> release = {}) {
    steps.emplace_back(Block{std::move(reached), std::move(release)});
    return *this;
  }
};

class ScriptedProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  void enqueue(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  template <typename... A>
  void enqueue_all(A... answers) {
    (enqueue(std::move(answers)), ...);
  }

  [[nodiscard]] std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

  // Called on the turn's thread for every request, before it is answered.
  std::function<void(const llm::ChatRequest&)> on_request;

  std::string_view name() const override { return name_; }

  std::expected<std::unique_ptr<llm::ChatStream>, llm::LlmError> chat_stream(
      llm::ChatRequest request, std::stop_token stop) const override {
    if (on_request) on_request(request);
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (answers_.empty()) return std::unexpected(llm::LlmError::http("no scripted answer"));
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    if (answer.block_request && !run_block(*answer.block_request, stop)) {
      return std::unexpected(llm::LlmError::cancelled());
    }
    if (answer.request_error) return std::unexpected(std::move(*answer.request_error));
    return std::make_unique<Stream>(std::move(answer.steps));
  }

 private:
  // False when the stop token ended the wait.
  static bool run_block(const ScriptedAnswer::Block& block, std::stop_token stop) {
    if (block.reached) block.reached->open();
    if (block.release) return block.release->wait(stop);
    Signal never;
    (void)never.wait(stop);
    return false;
  }

  class Stream final : public llm::ChatStream {
   public:
    explicit Stream(std::vector<ScriptedAnswer::Step> steps) : steps_(std::move(steps)) {}
    std::optional<llm::StreamItem> next(std::stop_token stop) override {
      if (cancelled_) return std::nullopt;
      while (pos_ < steps_.size()) {
        auto& step = steps_[pos_++];
        if (auto* event = std::get_if<llm::StreamEvent>(&step)) return llm::StreamItem(*event);
        if (auto* error = std::get_if<llm::LlmError>(&step)) {
          return llm::StreamItem(std::unexpected(*error));
        }
        if (!run_block(std::get<ScriptedAnswer::Block>(step), stop)) {
          cancelled_ = true;
          return llm::StreamItem(std::unexpected(llm::LlmError::cancelled()));
        }
      }
      return std::nullopt;
    }

   private:
    std::vector<ScriptedAnswer::Step> steps_;
    std::size_t pos_ = 0;
    bool cancelled_ = false;
  };

  std::string name_;
  mutable std::mutex mutex_;
  mutable std::deque<ScriptedAnswer> answers_;
  mutable std::vector<llm::ChatRequest> requests_;
};

}  // namespace kavro::agent::testing
