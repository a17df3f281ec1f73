// How the searches read a workspace file: once, block by block through one buffer, with the
// byte-order mark deciding the encoding (a UTF-8 mark is dropped, UTF-16 is transcoded to
// UTF-8). Apart from the line search itself, so that one read of a file can serve several
// expressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::tools {

// Receives one file's text, a block at a time, in order.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // `block` holds whole lines, each ending in "\n"; only a file's last block may end in a line
  // without one. Blocks may be empty. Return false to stop reading the file.
  virtual bool on_block(std::string_view block) = 0;
};

// Reads files one after another through one buffer, kept from file to file. The buffer is
// 1 MiB, doubled for a line that does not fit, and left uninitialized, so a small file costs
// only the pages it fills. Not thread-safe.
class BlockReader {
 public:
  // Opens `name` relative to the folder handle `dir` (see openat), only if it is still a
  // regular file (it may have become a link, a FIFO or a device since it was listed), and
  // reads it as read_open_file does. False when it could not be opened or read; blocks handed
  // over before a read error stay handed over.
  bool read_file(int dir, const char* name, BlockSink& sink);
  // Reads a file open for reading that fstat said is `size` bytes long. Reading stops at that
  // size, so a file that grew since is read as it was, or at an earlier end, so one that
  // shrank is read as it is now; a size of 0 reads to the end (files in /proc say 0 whatever
  // they hold). True once the sink stopped or the end was reached; false on a read error.
  bool read_open_file(int fd, std::uint64_t size, BlockSink& sink);
  // Hands over content already in memory (as if it were a file's bytes) as one block.
  static void read_bytes(std::string_view content, BlockSink& sink);

 private:
  // Makes room for `capacity` bytes, keeping the first `keep`.
  void grow(std::size_t capacity, std::size_t keep);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// UTF-16 (little- or big-endian) to UTF-8; unpaired surrogates and an odd last byte
// become U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// Runs the hook of set_search_open_hook (kavro/tools/builtin.hpp), if a test set one.
void run_search_open_hook(int dir, const char* name);

}  // namespace kavro::tools
