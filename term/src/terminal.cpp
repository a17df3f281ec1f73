// The frame-drawing terminal object.
#include "kavro/term/terminal.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "kavro/term/renderer.hpp"

namespace kavro::term {

// The pair is columns first, then rows. A failed ioctl keeps errno in the error.
std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    return std::unexpected(TermError{TermError::Kind::kIo, "read the terminal size", errno});
  }
  return std::pair<std::uint16_t, std::uint16_t>{ws.ws_col, ws.ws_row};
}

// The default query asks the descriptor for its size on every draw.
Terminal::Terminal(int fd) : Terminal(fd, [fd] { return terminal_size(fd); }) {}

Terminal::Terminal(int fd, SizeQuery size) : fd_(fd), size_(std::move(size)) {}

// Partial writes are continued and EINTR is retried. Any other failure returns at once, possibly
// after part of the bytes went out.
std::expected<void, TermError> Terminal::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TermError{TermError::Kind::kIo, "write to the terminal", errno});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, TermError> Terminal::draw(const std::function<void(Frame&)>& paint) {
  auto size = size_();
  if (!size) return std::unexpected(size.error());
  const Rect area{0, 0, size->first, size->second};
  out_.clear();
  if (first_frame_ || area != previous_.area()) {
    // The screen's content is unknown or laid out for another size: start from a blank screen.
    previous_.resize(area);
    next_.resize(area);
    // These reset the attributes and erase the whole screen.
    out_ += "\x1b[0m\x1b[2J";
    first_frame_ = false;
  } else {
    // At the same size next_ is reset for painting, while previous_ keeps the last frame to diff
    // against.
    next_.reset();
  }
  Frame frame(next_);
  paint(frame);
  const std::size_t before_cells = out_.size();
  render_diff(previous_, next_, out_);
  const bool cells_written = out_.size() != before_cells;

  const auto cursor = frame.cursor_position();
  // Writing cells moves the terminal's cursor, so it is put back after any; otherwise it
  // is moved only when the frame moved it.
  if (cursor) {
    if (cells_written || cursor != cursor_at_ || cursor_hidden_) {
      fmt::format_to(std::back_inserter(out_), "\x1b[{};{}H", cursor->y + 1, cursor->x + 1);
    }
    // The cursor was hidden by an earlier frame, so it is shown again.
    if (cursor_hidden_) out_ += "\x1b[?25h";
  } else if (!cursor_hidden_) {
    out_ += "\x1b[?25l";
  }
  last_write_size_ = out_.size();
  // The swap happens before the write, so previous_ holds the frame just painted. If the write
  // fails, first_frame_ makes the next draw clear and repaint, because the screen's state is then
  // unknown.
  std::swap(previous_, next_);
  if (auto written = write_all(out_); !written) {
    first_frame_ = true;
    return written;
  }
  // The cursor state is recorded only once the write has succeeded.
  cursor_hidden_ = !cursor.has_value();
  cursor_at_ = cursor;
  return {};
}

}  // namespace kavro::term
