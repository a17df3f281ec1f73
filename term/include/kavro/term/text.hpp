// Styled text for widgets: a span is a run of one style, a line a row of spans, a text a list of
// lines. Line feeds inside a span are not line breaks; callers split text into lines first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/term/style.hpp"

namespace kavro::term {

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string content, Style style = {}) : content(std::move(content)), style(style) {}
  Span(const char* content, Style style = {}) : content(content), style(style) {}
  friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
  std::vector<Span> spans;
  // Laid under every span of the line.
  Style style;

  Line() = default;
  Line(std::string text, Style style = {}) : spans{Span(std::move(text))}, style(style) {}
  Line(const char* text, Style style = {}) : spans{Span(text)}, style(style) {}
  explicit Line(std::vector<Span> spans, Style style = {})
      : spans(std::move(spans)), style(style) {}
  friend bool operator==(const Line&, const Line&) = default;

  [[nodiscard]] std::size_t width() const noexcept;
  // The spans' contents joined, without styles.
  [[nodiscard]] std::string plain() const;
};

struct Text {
  std::vector<Line> lines;

  Text() = default;
  Text(std::vector<Line> lines) : lines(std::move(lines)) {}
  // Splits at every line feed into unstyled lines; an empty string gives one empty line.
  static Text raw(std::string_view text, Style style = {});
  friend bool operator==(const Text&, const Text&) = default;
};

}  // namespace kavro::term
