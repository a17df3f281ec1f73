// Chooses the log filter and destination at start-up.
#include "kavro/cli/logging.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kavro/config/paths.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/log.hpp"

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

support::LogFilter choose_filter(bool verbose) {
  if (const char* text = std::getenv(kLogFilterVariable)) {
    if (auto filter = support::LogFilter::parse(text)) return *filter;
  }
  return *support::LogFilter::parse(verbose ? kVerboseLogFilter : kDefaultLogFilter);
}

// Opens for appending (created 0666 before the umask). On failure errno is left set.
std::FILE* open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace

void init_logging(bool verbose) { init_logging(verbose, config::debug_log_path()); }

void init_logging(bool verbose, const std::filesystem::path& log_path) {
  const support::LogFilter filter = choose_filter(verbose);
  if (!verbose) {
    support::configure_logging(filter, support::console_log_sink(false));
    return;
  }
  std::error_code ignored;
  if (log_path.has_parent_path())
    std::filesystem::create_directories(log_path.parent_path(), ignored);
  std::FILE* file = open_append(log_path);
  if (file == nullptr) {
    const std::string reason = support::os_error_text(errno);
    std::fprintf(stderr, "Warning: could not open log file %s: %s\n", log_path.c_str(),
                 reason.c_str());
    support::configure_logging(filter, support::console_log_sink(true));
    return;
  }
  std::fprintf(stderr, "Kavro debug log: %s\n", log_path.c_str());
  auto sink = std::make_shared<AppendFileSink>(file);
  support::apply_log_format(*sink);
  support::configure_logging(filter, std::move(sink));
}

}  // namespace kavro::cli
