// What the terminal reports: key presses and bracketed pastes. Mouse, focus and other reports
// are dropped by the input parser and never become events.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kavro::term {

enum class KeyCode : std::uint8_t {
  kChar,  // `KeyEvent::ch` holds the character
  kEnter,
  kTab,
  kBackTab,  // Shift+Tab
  kBackspace,
  kEsc,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kInsert,
  kDelete,
  kF,  // `KeyEvent::f` holds the number, 1 to 35
};

// Bit set of modifier keys.
enum class KeyModifiers : std::uint8_t {
  kNone = 0,
  kShift = 1,
  kAlt = 2,
  kCtrl = 4,
  kSuper = 8,
  kHyper = 16,
  kMeta = 32,
};

[[nodiscard]] constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) noexcept {
  return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
[[nodiscard]] constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) noexcept {
  return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
[[nodiscard]] constexpr bool has(KeyModifiers set, KeyModifiers m) noexcept {
  return (set & m) != KeyModifiers::kNone;
}

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  // The character as reported (upper and lower case are distinct keys); only for kChar.
  char32_t ch = 0;
  // The function key number; only for kF.
  std::uint8_t f = 0;
  KeyModifiers modifiers = KeyModifiers::kNone;

  [[nodiscard]] bool ctrl() const noexcept { return has(modifiers, KeyModifiers::kCtrl); }
  [[nodiscard]] bool shift() const noexcept { return has(modifiers, KeyModifiers::kShift); }
  [[nodiscard]] bool alt() const noexcept { return has(modifiers, KeyModifiers::kAlt); }

  static constexpr KeyEvent key(KeyCode code, KeyModifiers m = KeyModifiers::kNone) noexcept {
    return KeyEvent{code, 0, 0, m};
  }
  static constexpr KeyEvent character(char32_t c, KeyModifiers m = KeyModifiers::kNone) noexcept {
    return KeyEvent{KeyCode::kChar, c, 0, m};
  }
  static constexpr KeyEvent function(std::uint8_t n,
                                     KeyModifiers m = KeyModifiers::kNone) noexcept {
    return KeyEvent{KeyCode::kF, 0, n, m};
  }
  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A bracketed paste, collected whole however many reads it took. The text is valid UTF-8
// (invalid bytes become U+FFFD) and otherwise exactly what the terminal sent.
struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, PasteEvent>;

}  // namespace kavro::term
