// The block reader of the searches. A file is read in large blocks; each block handed over
// ends at a line's end, and the unfinished line after it starts the next block.
#include "search_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "kavro/support/utf8.hpp"
#include "kavro/tools/builtin.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

constexpr std::size_t kBlockSize = 1024 * 1024;

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool starts_utf16(std::string_view head) {
  return head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF");
}

// The test seam of set_search_open_hook; the flag keeps the lock out of every search.
std::atomic<bool> open_hook_set{false};
std::mutex open_hook_mutex;
std::function<void(int, const char*)> open_hook_storage;

}  // namespace

void BlockReader::grow(std::size_t capacity, std::size_t keep) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (keep > 0) std::memcpy(bigger.get(), buffer_.get(), keep);
  buffer_ = std::move(bigger);
  capacity_ = capacity;
}

bool BlockReader::read_file(int dir, const char* name, BlockSink& sink) {
  run_search_open_hook(dir, name);
  struct stat st {};
  auto opened = open_regular_at(dir, name, /*follow_link=*/false, &st);
  if (!opened) return false;
  return read_open_file(opened->get(), static_cast<std::uint64_t>(st.st_size), sink);
}

bool BlockReader::read_open_file(int fd, std::uint64_t size, BlockSink& sink) {
  if (capacity_ == 0) grow(kBlockSize, 0);
  std::size_t filled = 0;  // bytes in buffer_, starting at a line start
  // Reading up to the known size spares the read that would only find the end.
  const bool sized = size > 0;
  std::uint64_t left = size;
  bool eof = false;
  const auto read_more = [&]() -> bool {
    if (filled == capacity_) grow(capacity_ * 2, filled);  // one very long line
    std::size_t room = capacity_ - filled;
    if (sized) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    while (true) {
      const ssize_t got = ::read(fd, buffer_.get() + filled, room);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      filled += static_cast<std::size_t>(got);
      left -= sized ? static_cast<std::uint64_t>(got) : 0;
      eof = got == 0 || (sized && left == 0);
      return true;
    }
  };

  // The first bytes decide the encoding.
  while (filled < kUtf8Mark.size() && !eof) {
    if (!read_more()) return false;
  }
  const std::string_view head(buffer_.get(), filled);
  if (starts_utf16(head)) {
    // UTF-16 is rare: read it whole and hand over the transcoded text.
    std::string all(head);
    while (!eof) {
      filled = 0;
      if (!read_more()) return false;
      all.append(buffer_.get(), filled);
    }
    read_bytes(all, sink);
    return true;
  }
  std::size_t skip = head.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;

  while (true) {
    const char* begin = buffer_.get() + skip;
    if (eof) {
      sink.on_block(std::string_view(begin, filled - skip));
      return true;
    }
    // Hand over the complete lines; keep the unfinished last one for the next block.
    if (const auto* last_nl = static_cast<const char*>(memrchr(begin, '\n', filled - skip))) {
      const std::size_t complete = static_cast<std::size_t>(last_nl - begin) + 1;
      if (!sink.on_block(std::string_view(begin, complete))) return true;
      const std::size_t rest = filled - skip - complete;
      std::memmove(buffer_.get(), begin + complete, rest);
      filled = rest;
      skip = 0;
    }
    if (!read_more()) return false;
  }
}

void BlockReader::read_bytes(std::string_view content, BlockSink& sink) {
  if (starts_utf16(content)) {
    const std::string text = utf16_to_utf8(content.substr(2), content[0] == '\xFE');
    sink.on_block(text);
    return;
  }
  if (content.starts_with(kUtf8Mark)) content.remove_prefix(kUtf8Mark.size());
  sink.on_block(content);
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          support::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      support::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      support::append_utf8(out, 0xFFFD);
    } else {
      support::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) support::append_utf8(out, 0xFFFD);
  return out;
}

void run_search_open_hook(int dir, const char* name) {
  if (!open_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(int, const char*)> hook;
  {
    const std::lock_guard lock(open_hook_mutex);
    hook = open_hook_storage;
  }
  if (hook) hook(dir, name);
}

void set_search_open_hook(std::function<void(int dir, const char* name)> hook) {
  const std::lock_guard lock(open_hook_mutex);
  open_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  open_hook_storage = std::move(hook);
}

}  // namespace kavro::tools
