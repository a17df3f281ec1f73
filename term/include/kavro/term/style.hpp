// Styles of drawn text: 256-colour indexed colours for foreground, background and underline, and
// the text modifiers bold and underline.
//
// A style is a patch: unset colours and modifiers that are neither added nor removed leave what is
// already in a cell alone, so a block's colour shows through the text drawn inside it unless that
// text sets its own.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro::term {

// An entry of the terminal's 256-colour palette.
struct Color {
  std::uint8_t index = 0;
  friend constexpr bool operator==(Color, Color) = default;

  static const Color kBlack, kRed, kGreen, kYellow, kBlue, kMagenta, kCyan, kGray, kDarkGray,
      kLightRed, kLightGreen, kLightYellow, kLightBlue, kLightMagenta, kLightCyan, kWhite;
};

inline constexpr Color Color::kBlack{0}, Color::kRed{1}, Color::kGreen{2}, Color::kYellow{3},
    Color::kBlue{4}, Color::kMagenta{5}, Color::kCyan{6}, Color::kGray{7}, Color::kDarkGray{8},
    Color::kLightRed{9}, Color::kLightGreen{10}, Color::kLightYellow{11}, Color::kLightBlue{12},
    Color::kLightMagenta{13}, Color::kLightCyan{14}, Color::kWhite{15};

// Bit set of text modifiers.
enum class Modifier : std::uint8_t { kNone = 0, kBold = 1, kUnderlined = 2 };

[[nodiscard]] constexpr Modifier operator|(Modifier a, Modifier b) noexcept {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
[[nodiscard]] constexpr Modifier operator&(Modifier a, Modifier b) noexcept {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
[[nodiscard]] constexpr Modifier operator~(Modifier a) noexcept {
  return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 3);
}
[[nodiscard]] constexpr bool has(Modifier set, Modifier m) noexcept {
  return (set & m) != Modifier::kNone;
}

struct Style {
  std::optional<Color> fg{};
  std::optional<Color> bg{};
  std::optional<Color> underline_color{};
  Modifier add_modifier = Modifier::kNone;
  Modifier sub_modifier = Modifier::kNone;

  friend constexpr bool operator==(const Style&, const Style&) = default;

  // True when nothing is set: drawing with it changes no cell's look.
  [[nodiscard]] constexpr bool is_plain() const noexcept { return *this == Style{}; }

  [[nodiscard]] constexpr Style with_fg(Color c) const noexcept {
    Style s = *this;
    s.fg = c;
    return s;
  }
  [[nodiscard]] constexpr Style with_bg(Color c) const noexcept {
    Style s = *this;
    s.bg = c;
    return s;
  }
  [[nodiscard]] constexpr Style with_underline_color(Color c) const noexcept {
    Style s = *this;
    s.underline_color = c;
    return s;
  }
  [[nodiscard]] constexpr Style add(Modifier m) const noexcept {
    Style s = *this;
    s.add_modifier = s.add_modifier | m;
    s.sub_modifier = s.sub_modifier & ~m;
    return s;
  }
  [[nodiscard]] constexpr Style remove(Modifier m) const noexcept {
    Style s = *this;
    s.sub_modifier = s.sub_modifier | m;
    s.add_modifier = s.add_modifier & ~m;
    return s;
  }

  // `other` laid over this style: its set colours win, its modifiers are added or removed.
  [[nodiscard]] constexpr Style patch(const Style& other) const noexcept {
    Style s;
    s.fg = other.fg ? other.fg : fg;
    s.bg = other.bg ? other.bg : bg;
    s.underline_color = other.underline_color ? other.underline_color : underline_color;
    s.add_modifier = (add_modifier & ~other.sub_modifier) | other.add_modifier;
    s.sub_modifier = (sub_modifier & ~other.add_modifier) | other.sub_modifier;
    return s;
  }
};

}  // namespace kavro::term
