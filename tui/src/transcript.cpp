// Wrapping the chat pane's lines into screen rows, kept between frames.
#include "kavro/tui/transcript.hpp"

#include <algorithm>
#include <span>

#include "kavro/support/utf8.hpp"
#include "kavro/tui/shown_text.hpp"

namespace kavro::tui {
namespace {

// Appends the row starts of `text` from `from` on; `from` must be the start of a row. A line
// feed ends a row (an empty one too) and a final line feed starts none; any other character
// starts a new row when the current row holds something and the character would not fit.
void wrap_from(std::string_view text, std::size_t from, std::size_t limit,
               std::vector<std::size_t>& starts) {
  // Every call pushes at least this start, so even an empty line takes one row.
  starts.push_back(from);
  std::size_t column = 0;
  bool row_empty = true;
  for (std::size_t pos = from; pos < text.size();) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    char32_t c = byte;
    // ASCII bytes skip decoding.
    if (byte < 0x80) {
      ++pos;
    } else {
      c = support::decode_utf8(text, pos);
    }
    if (c == U'\n') {
      // A line feed at the very end adds no start. So "ab\n" is one row, while "a\n\nb" gives
      // starts 0, 2 and 3: the rows "a", "" and "b".
      if (pos < text.size()) starts.push_back(pos);
      column = 0;
      row_empty = true;
      continue;
    }
    // Printable ASCII is one column. Anything else asks shown_width at the current column, because
    // a tab's width depends on where it starts.
    std::size_t width = (byte >= 0x20 && byte < 0x7F) ? 1 : shown_width(c, column, limit);
    // A character moves to a new row only when the current row holds something, so a character
    // wider than the limit still gets a row of its own. Its width is then taken again at column 0.
    if (!row_empty && column + width > limit) {
      starts.push_back(at);
      column = 0;
      width = shown_width(c, 0, limit);
    }
    column += width;
    row_empty = false;
  }
}

}  // namespace

Transcript::Transcript(std::initializer_list<TranscriptLine> lines) : lines_(lines) {}

void Transcript::push_back(TranscriptLine line) { lines_.push_back(std::move(line)); }

// Only the last line grew, so its rows before its final row start stay right. resumable_ is set
// only when that line's wrap was valid, letting refresh rewrap from that start instead of from 0.
void Transcript::append_to_last(std::string_view text) {
  if (lines_.empty()) return;
  lines_.back().text.append(text);
  const std::size_t last = lines_.size() - 1;
  if (valid_ > last) {
    valid_ = last;
    resumable_ = true;
  }
}

void Transcript::pop_back() {
  if (lines_.empty()) return;
  lines_.pop_back();
  // Lines before the removed index keep their wrap.
  invalidate_from(lines_.size());
}

void Transcript::clear() {
  lines_.clear();
  invalidate_from(0);
}

// This only ever lowers valid_. It clears resumable_ because the line at `line` may have changed,
// not just grown at its end.
void Transcript::invalidate_from(std::size_t line) const {
  if (valid_ >= line) {
    valid_ = line;
    resumable_ = false;
  }
}

// The cache rewraps only lines from valid_ on, and a new limit throws it all away. Raising the
// limit to at least 1 keeps a zero width from breaking before every character.
void Transcript::refresh(std::size_t limit) const {
  limit = std::max<std::size_t>(limit, 1);
  if (limit != limit_) {
    limit_ = limit;
    valid_ = 0;
    resumable_ = false;
  }
  if (valid_ == lines_.size()) return;
  starts_.resize(lines_.size());
  row_end_.resize(lines_.size());
  for (std::size_t i = valid_; i < lines_.size(); ++i) {
    auto& starts = starts_[i];
    std::size_t from = 0;
    // Resuming pops the last row start of the grown line. wrap_from pushes it back as its first
    // start, so only that final row and what follows are wrapped again.
    if (i == valid_ && resumable_ && !starts.empty()) {
      from = starts.back();
      starts.pop_back();
    } else {
      starts.clear();
    }
    wrap_from(lines_[i].text, from, limit, starts);
    row_end_[i] = (i == 0 ? 0 : row_end_[i - 1]) + starts.size();
  }
  valid_ = lines_.size();
  resumable_ = false;
}

std::size_t Transcript::row_count(std::size_t limit) const {
  refresh(limit);
  return lines_.empty() ? 0 : row_end_[lines_.size() - 1];
}

std::vector<TranscriptRow> Transcript::rows(std::size_t limit, std::size_t first,
                                            std::size_t count) const {
  std::vector<TranscriptRow> out;
  const std::size_t total = row_count(limit);
  if (first >= total || count == 0) return out;
  out.reserve(std::min(count, total - first));
  const auto ends = std::span(row_end_).first(lines_.size());
  std::size_t line = static_cast<std::size_t>(std::ranges::upper_bound(ends, first) - ends.begin());
  std::size_t row = first - (line == 0 ? 0 : row_end_[line - 1]);
  while (out.size() < count && line < lines_.size()) {
    const std::string_view text = lines_[line].text;
    const auto& starts = starts_[line];
    for (; row < starts.size() && out.size() < count; ++row) {
      const std::size_t begin = starts[row];
      const std::size_t end = row + 1 < starts.size() ? starts[row + 1] : text.size();
      std::string_view slice = text.substr(begin, end - begin);
      // A row's slice may end with its line feed, which is not shown.
      if (!slice.empty() && slice.back() == '\n') slice.remove_suffix(1);
      // The row's text is a view into lines_, so it lasts only until the transcript changes.
      out.push_back({slice, &lines_[line]});
    }
    ++line;
    row = 0;
  }
  return out;
}

// Two columns fewer than the width, so width 10 gives 8, while widths of 3 or less give 1.
std::size_t transcript_row_limit(std::uint16_t width) noexcept {
  return width > 3 ? width - 2u : 1u;
}

// Each row goes through shown_text with the same limit wrap_from used, so tabs are clipped as they
// were when the rows were measured.
std::vector<WrappedLine> wrap_transcript(const Transcript& transcript, std::uint16_t width) {
  const std::size_t limit = transcript_row_limit(width);
  std::vector<WrappedLine> out;
  for (const TranscriptRow& row : transcript.rows(limit, 0, transcript.row_count(limit))) {
    out.push_back({shown_text(row.text, limit), row.line->style});
  }
  return out;
}

}  // namespace kavro::tui
