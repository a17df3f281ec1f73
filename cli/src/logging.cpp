// Chooses the log filter and destination at start-up.
#include "kavro/cli/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavro/config/paths.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/log.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/unique_fd.hpp"

namespace kavro::cli {
namespace {

// Appends plain lines to an open file; flushed after each line so a crash loses nothing.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(std::FILE* file) : file_(file) {}
  ~AppendFileSink() override { std::fclose(file_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// A console destination that can hold its lines back while the full-screen interface owns the
// terminal, and writes them, in order, once the terminal is restored. Bounded, so a noisy log
// during a long session cannot grow without limit; what is cut is counted and said.
class HoldableSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit HoldableSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

  void hold(bool held) {
    std::vector<spdlog::details::log_msg_buffer> waiting;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      if (held) return;
      waiting.swap(held_lines_);
      dropped = std::exchange(dropped_, 0);
      held_bytes_ = 0;
    }
    for (const auto& line : waiting) inner_->log(line);
    if (dropped > 0) {
      const std::string note = fmt::format("{} more log lines were dropped", dropped);
      inner_->log(spdlog::details::log_msg("kavro", spdlog::level::warn, note));
    }
    inner_->flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!held_) {
      inner_->log(msg);
      return;
    }
    if (held_bytes_ + msg.payload.size() > kHeldLimit) {
      ++dropped_;
      return;
    }
    held_bytes_ += msg.payload.size();
    held_lines_.emplace_back(msg);
  }
  void flush_() override {
    if (!held_) inner_->flush();
  }
  void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  static constexpr std::size_t kHeldLimit = 1 << 20;
  spdlog::sink_ptr inner_;
  bool held_ = false;
  std::vector<spdlog::details::log_msg_buffer> held_lines_;
  std::size_t held_bytes_ = 0;
  std::size_t dropped_ = 0;
};

std::shared_ptr<HoldableSink>& console_sink() {
  static std::shared_ptr<HoldableSink> sink;
  return sink;
}

spdlog::sink_ptr holdable_console(bool to_stdout) {
  console_sink() = std::make_shared<HoldableSink>(support::console_log_sink(to_stdout));
  return console_sink();
}

support::LogFilter choose_filter(bool verbose) {
  if (const char* text = std::getenv(kLogFilterVariable)) {
    if (auto filter = support::LogFilter::parse(text)) return *filter;
  }
  return *support::LogFilter::parse(verbose ? kVerboseLogFilter : kDefaultLogFilter);
}

// Opens for appending (created 0666 before the umask), following links as before. Only a
// regular file is taken: opening a FIFO waits for a reader that never comes, which held the
// run before its first request, and a device is not opened at all. So the kind is looked at
// first, the open never waits, and fstat on the descriptor decides. On failure the reason is
// the system's text or "not a regular file".
std::expected<std::FILE*, std::string> open_append(const std::filesystem::path& path) {
  const auto not_regular = [] {
    return std::unexpected(
        support::os_error_text(support::make_error_code(support::FileRefusal::kNotRegular)));
  };
  // A folder is left to the open, whose error says what it is.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return not_regular();
  }
  support::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) {
    const int error = errno;
    // A FIFO swapped in since the look above has no reader: ENXIO, which says nothing useful.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return not_regular();
    }
    return std::unexpected(support::os_error_text(error));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(support::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Writes to a regular file never wait anyway; the flag only mattered for the open.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file == nullptr) return std::unexpected(support::os_error_text(errno));
  static_cast<void>(fd.release());  // the FILE owns it now
  return file;
}

}  // namespace

void init_logging(bool verbose) { init_logging(verbose, config::debug_log_path()); }

void init_logging(bool verbose, const std::filesystem::path& log_path) {
  const support::LogFilter filter = choose_filter(verbose);
  if (!verbose) {
    support::configure_logging(filter, holdable_console(false));
    return;
  }
  std::error_code ignored;
  if (log_path.has_parent_path())
    std::filesystem::create_directories(log_path.parent_path(), ignored);
  auto file = open_append(log_path);
  if (!file) {
    std::fprintf(stderr, "Warning: could not open log file %s: %s\n", log_path.c_str(),
                 file.error().c_str());
    support::configure_logging(filter, holdable_console(true));
    return;
  }
  std::fprintf(stderr, "Kavro debug log: %s\n", log_path.c_str());
  auto sink = std::make_shared<AppendFileSink>(*file);
  support::apply_log_format(*sink);
  support::configure_logging(filter, std::move(sink));
}

void hold_console_log(bool held) {
  if (const auto& sink = console_sink()) sink->hold(held);
}

}  // namespace kavro::cli
