// The drawing surface of the full-screen interface: each frame is painted into an off-screen
// buffer, compared with the previous frame, and only the changed cells are written to the
// terminal, followed by the cursor (shown at the position the frame set, or hidden).
//
// The terminal's size is read at the start of every frame; when it differs from the previous
// frame's (and for the first frame), the screen is cleared and the frame is written whole.
//
// Raw mode, the alternate screen and the other modes are set up by the caller; this class only
// writes cells, cursor moves and cursor visibility. Not thread-safe; the descriptor is borrowed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kavro/term/buffer.hpp"
#include "kavro/term/error.hpp"
#include "kavro/term/rect.hpp"

namespace kavro::term {

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend constexpr bool operator==(const Position&, const Position&) = default;
};

// One frame being painted: the whole area, its buffer and the cursor decision.
class Frame {
 public:
  explicit Frame(Buffer& buffer) noexcept : buffer_(&buffer) {}

  [[nodiscard]] Rect area() const noexcept { return buffer_->area(); }
  [[nodiscard]] Buffer& buffer() noexcept { return *buffer_; }

  template <class Widget>
  void render_widget(const Widget& widget, Rect area) {
    widget.render(area, *buffer_);
  }
  template <class Widget, class State>
  void render_stateful_widget(const Widget& widget, Rect area, const State& state) {
    widget.render(area, *buffer_, state);
  }

  // Shows the cursor at (x, y) after the frame; without a call the cursor is hidden.
  void set_cursor_position(Position p) noexcept { cursor_ = p; }
  [[nodiscard]] std::optional<Position> cursor_position() const noexcept { return cursor_; }

 private:
  Buffer* buffer_;
  std::optional<Position> cursor_;
};

class Terminal {
 public:
  // Width and height in cells.
  using SizeQuery =
      std::function<std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError>()>;

  // Draws to `fd`, reading the size from `fd`.
  explicit Terminal(int fd);
  // Draws to `fd`, reading the size from `size` (a test or a pipe has no window size).
  Terminal(int fd, SizeQuery size);
  // Writes nothing: showing a cursor the last frame hid belongs to the terminal's restore, in
  // its place among the other restore steps (see `cursor_hidden`).
  ~Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Paints one frame with `paint` and writes what changed. Errors: the size could not be read,
  // or the write failed (the terminal's state is then unknown; the next frame is written whole).
  [[nodiscard]] std::expected<void, TermError> draw(const std::function<void(Frame&)>& paint);

  // The last frame drawn.
  [[nodiscard]] const Buffer& current() const noexcept { return previous_; }
  // True when the last frame written hid the cursor.
  [[nodiscard]] bool cursor_hidden() const noexcept { return cursor_hidden_; }
  // Bytes written by the last `draw`.
  [[nodiscard]] std::size_t last_write_size() const noexcept { return last_write_size_; }

 private:
  [[nodiscard]] std::expected<void, TermError> write_all(std::string_view bytes);

  int fd_;
  SizeQuery size_;
  Buffer previous_{Rect{}};
  Buffer next_{Rect{}};
  bool first_frame_ = true;
  // The terminal shows its cursor until told otherwise.
  bool cursor_hidden_ = false;
  std::optional<Position> cursor_at_;
  std::string out_;
  std::size_t last_write_size_ = 0;
};

// The size of the terminal behind `fd` (TIOCGWINSZ).
[[nodiscard]] std::expected<std::pair<std::uint16_t, std::uint16_t>, TermError> terminal_size(
    int fd);

}  // namespace kavro::term
