// The chat pane's lines and their wrapping into screen rows.
//
// Lines are wrapped by display columns, so a row never takes more columns than the pane shows
// and the row count is the number of rows on the screen, also for text of two-column
// characters. Control characters are counted as their visible escapes (see shown_text.hpp).
//
// The wrapping of every line is kept between frames and redone only for lines that changed
// (streamed text only touches the last line, and only from its last row on), so the cost of a
// frame depends on the rows shown and the text that arrived, not on the transcript's length.
//
// Not thread-safe: owned and used by the event loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/term/style.hpp"

namespace kavro::tui {

// One line of the chat pane. A line whose style is the default style is plain: streamed answer
// text joins only a plain last line.
struct TranscriptLine {
  std::string text;  // may hold line feeds
  term::Style style;

  [[nodiscard]] bool is_plain() const { return style == term::Style{}; }
  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// One screen row of a wrapped line: `text` is the raw slice of the line's text (line feed
// excluded); draw it with shown_text(text, limit).
struct TranscriptRow {
  std::string_view text;
  const TranscriptLine* line = nullptr;
};

// A wrapped row as drawn: the text in its shown form with its line's style.
struct WrappedLine {
  std::string text;
  term::Style style;
  friend bool operator==(const WrappedLine&, const WrappedLine&) = default;
};

class Transcript {
 public:
  using const_iterator = std::vector<TranscriptLine>::const_iterator;

  Transcript() = default;
  Transcript(std::initializer_list<TranscriptLine> lines);

  [[nodiscard]] std::size_t size() const noexcept { return lines_.size(); }
  [[nodiscard]] bool empty() const noexcept { return lines_.empty(); }
  [[nodiscard]] const TranscriptLine& operator[](std::size_t i) const { return lines_[i]; }
  [[nodiscard]] const TranscriptLine& back() const { return lines_.back(); }
  [[nodiscard]] const_iterator begin() const noexcept { return lines_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return lines_.end(); }

  void push_back(TranscriptLine line);
  // Appends to the text of the last line; nothing happens on an empty transcript.
  void append_to_last(std::string_view text);
  void pop_back();
  void clear();

  // The number of rows for rows of at most `limit` columns (a limit of 0 counts as 1).
  [[nodiscard]] std::size_t row_count(std::size_t limit) const;
  // Rows [first, first + count) of the wrapping for `limit`, fewer at the end.
  [[nodiscard]] std::vector<TranscriptRow> rows(std::size_t limit, std::size_t first,
                                                std::size_t count) const;

 private:
  void refresh(std::size_t limit) const;
  void invalidate_from(std::size_t line) const;

  std::vector<TranscriptLine> lines_;
  // Byte offsets at which each row of a line starts; valid for lines [0, valid_).
  mutable std::vector<std::vector<std::size_t>> starts_;
  // Rows up to and including each line; valid for lines [0, valid_).
  mutable std::vector<std::size_t> row_end_;
  mutable std::size_t limit_ = 0;
  mutable std::size_t valid_ = 0;
  // The line at valid_ only grew at its end since it was wrapped: its rows before the last one
  // stand and wrapping resumes at the start of its last row.
  mutable bool resumable_ = false;
};

// The wrapped rows of a whole transcript as drawn, each with its line's style. The row limit is
// max(width - 2, 1) columns: the chat pane passes its own width less the two borders.
[[nodiscard]] std::vector<WrappedLine> wrap_transcript(const Transcript& transcript,
                                                       std::uint16_t width);

// The row limit wrap_transcript uses for `width`.
[[nodiscard]] std::size_t transcript_row_limit(std::uint16_t width) noexcept;

}  // namespace kavro::tui
