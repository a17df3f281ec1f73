// Terminal input parser. Every branch that needs more bytes returns 0 so the caller can hold the
// bytes; with `final` set no branch waits, and a cut-short sequence is read as the keys typed.
#include "kavro/term/input_parser.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "kavro/support/utf8.hpp"

namespace kavro::term {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A parameter string longer than this is no key; it is dropped rather than held.
constexpr std::size_t kMaxCsiLength = 64;

using enum KeyCode;

KeyModifiers modifiers_from_param(std::uint32_t value) {
  if (value < 2) return KeyModifiers::kNone;
  return static_cast<KeyModifiers>((value - 1) & 0x3F);
}

// The key a single byte below 0x80 stands for.
KeyEvent key_for_byte(unsigned char b) {
  switch (b) {
    case 0x0D:
      return KeyEvent::key(kEnter);
    case 0x09:
      return KeyEvent::key(kTab);
    case 0x7F:
      return KeyEvent::key(kBackspace);
    case 0x1B:
      return KeyEvent::key(kEsc);
    case 0x00:
      return KeyEvent::character(U' ', KeyModifiers::kCtrl);
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) {
    return KeyEvent::character(static_cast<char32_t>(U'a' + b - 1), KeyModifiers::kCtrl);
  }
  if (b >= 0x1C && b <= 0x1F) {
    static constexpr std::array<char32_t, 4> kRest = {U'\\', U']', U'^', U'_'};
    return KeyEvent::character(kRest[b - 0x1C], KeyModifiers::kCtrl);
  }
  return KeyEvent::character(b);
}

// Parameters of a CSI sequence: fields split at ';', sub-parameters at ':'. An empty value is
// absent (nullopt), so each key can apply its own default.
using Params = std::vector<std::vector<std::optional<std::uint32_t>>>;

std::optional<Params> parse_params(std::string_view text) {
  Params out(1, std::vector<std::optional<std::uint32_t>>(1));
  for (const char c : text) {
    if (c == ';') {
      out.emplace_back(1);
    } else if (c == ':') {
      out.back().emplace_back();
    } else if (c >= '0' && c <= '9') {
      auto& v = out.back().back();
      const std::uint64_t next = std::uint64_t{v.value_or(0)} * 10 + static_cast<unsigned>(c - '0');
      if (next > 0x10FFFFFF) return std::nullopt;
      v = static_cast<std::uint32_t>(next);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::uint32_t param(const Params& p, std::size_t field, std::size_t sub, std::uint32_t def) {
  if (field >= p.size() || sub >= p[field].size() || !p[field][sub]) return def;
  return *p[field][sub];
}

// The key a code point of the keyboard-enhancement or modifyOtherKeys forms stands for.
std::optional<KeyEvent> key_for_code(std::uint32_t code, std::uint32_t shifted, KeyModifiers mods) {
  const bool shift = has(mods, KeyModifiers::kShift);
  switch (code) {
    case 9:
      return KeyEvent::key(shift ? kBackTab : kTab, mods);
    case 13:
      return KeyEvent::key(kEnter, mods);
    case 27:
      return KeyEvent::key(kEsc, mods);
    case 8:
    case 127:
      return KeyEvent::key(kBackspace, mods);
    default:
      break;
  }
  // Keys of the private-use area the protocol assigns: function keys and the keypad.
  if (code >= 57376 && code <= 57398) {
    return KeyEvent::function(static_cast<std::uint8_t>(13 + code - 57376), mods);
  }
  if (code >= 57399 && code <= 57408) {
    return KeyEvent::character(static_cast<char32_t>(U'0' + code - 57399), mods);
  }
  switch (code) {
    case 57409:
      return KeyEvent::character(U'.', mods);
    case 57410:
      return KeyEvent::character(U'/', mods);
    case 57411:
      return KeyEvent::character(U'*', mods);
    case 57412:
      return KeyEvent::character(U'-', mods);
    case 57413:
      return KeyEvent::character(U'+', mods);
    case 57414:
      return KeyEvent::key(kEnter, mods);
    case 57415:
      return KeyEvent::character(U'=', mods);
    case 57417:
      return KeyEvent::key(kLeft, mods);
    case 57418:
      return KeyEvent::key(kRight, mods);
    case 57419:
      return KeyEvent::key(kUp, mods);
    case 57420:
      return KeyEvent::key(kDown, mods);
    case 57421:
      return KeyEvent::key(kPageUp, mods);
    case 57422:
      return KeyEvent::key(kPageDown, mods);
    case 57423:
      return KeyEvent::key(kHome, mods);
    case 57424:
      return KeyEvent::key(kEnd, mods);
    case 57425:
      return KeyEvent::key(kInsert, mods);
    case 57426:
      return KeyEvent::key(kDelete, mods);
    default:
      break;
  }
  // Lock keys, media keys, lone modifier keys and the rest of the private-use area.
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  if (support::is_control_char(code)) return std::nullopt;
  char32_t ch = code;
  if (shift && shifted != 0 && shifted <= 0x10FFFF && !(shifted >= 0xD800 && shifted <= 0xDFFF) &&
      shifted >= 0x20) {
    ch = shifted;
  } else if (shift && ch >= U'a' && ch <= U'z') {
    // Without the shifted form, Shift on a letter still types the capital.
    ch = ch - U'a' + U'A';
  }
  return KeyEvent::character(ch, mods);
}

std::optional<KeyEvent> tilde_key(std::uint32_t n, KeyModifiers mods) {
  switch (n) {
    case 1:
    case 7:
      return KeyEvent::key(kHome, mods);
    case 2:
      return KeyEvent::key(kInsert, mods);
    case 3:
      return KeyEvent::key(kDelete, mods);
    case 4:
    case 8:
      return KeyEvent::key(kEnd, mods);
    case 5:
      return KeyEvent::key(kPageUp, mods);
    case 6:
      return KeyEvent::key(kPageDown, mods);
    default:
      break;
  }
  // F1 to F20 with the gaps of the VT220 numbering.
  static constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 20> kF = {{
      {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},
      {19, 8},  {20, 9},  {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14},
      {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20},
  }};
  for (const auto& [code, f] : kF) {
    if (code == n) return KeyEvent::function(f, mods);
  }
  return std::nullopt;
}

// Keys named by a final letter (CSI and SS3).
std::optional<KeyEvent> letter_key(char final, KeyModifiers mods) {
  switch (final) {
    case 'A':
      return KeyEvent::key(kUp, mods);
    case 'B':
      return KeyEvent::key(kDown, mods);
    case 'C':
      return KeyEvent::key(kRight, mods);
    case 'D':
      return KeyEvent::key(kLeft, mods);
    case 'H':
      return KeyEvent::key(kHome, mods);
    case 'F':
      return KeyEvent::key(kEnd, mods);
    case 'P':
      return KeyEvent::function(1, mods);
    case 'Q':
      return KeyEvent::function(2, mods);
    case 'R':
      return KeyEvent::function(3, mods);
    case 'S':
      return KeyEvent::function(4, mods);
    case 'Z':
      return KeyEvent::key(kBackTab, mods);
    default:
      return std::nullopt;
  }
}

KeyEvent with_alt(KeyEvent key, bool alt) {
  if (alt) key.modifiers = key.modifiers | KeyModifiers::kAlt;
  return key;
}

}  // namespace

void InputParser::feed(std::string_view bytes) {
  pending_.append(bytes);
  parse(false);
}

void InputParser::flush() { parse(true); }

bool InputParser::has_pending() const noexcept { return !in_paste_ && !pending_.empty(); }

std::optional<Event> InputParser::next() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void InputParser::push_key(KeyEvent key) { events_.emplace_back(key); }

void InputParser::parse(bool final) {
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    if (in_paste_) {
      const auto end = pending_.find(kPasteEnd, pos);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker; the rest is paste text.
        std::size_t keep = std::min(pending_.size() - pos, kPasteEnd.size() - 1);
        while (keep > 0 && std::string_view(pending_).substr(pending_.size() - keep) !=
                               kPasteEnd.substr(0, keep)) {
          --keep;
        }
        paste_.append(pending_, pos, pending_.size() - keep - pos);
        pos = pending_.size() - keep;
        break;
      }
      paste_.append(pending_, pos, end - pos);
      events_.emplace_back(PasteEvent{support::to_utf8_lossy(paste_)});
      paste_.clear();
      in_paste_ = false;
      pos = end + kPasteEnd.size();
      continue;
    }
    const auto b = static_cast<unsigned char>(pending_[pos]);
    std::size_t used = 0;
    if (b == 0x1B) {
      used = parse_escape(pos, final);
    } else if (b < 0x80) {
      push_key(key_for_byte(b));
      used = 1;
    } else {
      used = parse_utf8(pos, false, final);
    }
    if (used == 0) break;
    pos += used;
  }
  pending_.erase(0, pos);
}

std::size_t InputParser::parse_utf8(std::size_t pos, bool alt, bool final) {
  const auto lead = static_cast<unsigned char>(pending_[pos]);
  std::size_t len = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 1;  // not a lead byte: dropped
  }
  const std::size_t have = std::min(len, pending_.size() - pos);
  // Stop early at a byte that cannot continue the character.
  for (std::size_t i = 1; i < have; ++i) {
    if ((static_cast<unsigned char>(pending_[pos + i]) & 0xC0) != 0x80) return i;
  }
  if (have < len) return final ? have : 0;
  const std::string_view bytes(pending_.data() + pos, len);
  if (!support::is_valid_utf8(bytes)) return 1;
  std::size_t p = 0;
  const char32_t cp = support::decode_utf8(bytes, p);
  if (support::is_control_char(cp)) return len;  // C1 controls are no keys
  push_key(with_alt(KeyEvent::character(cp), alt));
  return len;
}

std::size_t InputParser::parse_escape(std::size_t pos, bool final) {
  if (pos + 1 >= pending_.size()) {
    if (!final) return 0;
    push_key(KeyEvent::key(kEsc));
    return 1;
  }
  const char c = pending_[pos + 1];
  switch (c) {
    case '[': {
      const std::size_t used = parse_csi(pos + 2, false, final);
      if (used != 0) return used + 2;
      if (!final) return 0;
      push_key(KeyEvent::character(U'[', KeyModifiers::kAlt));
      return 2;
    }
    case 'O': {
      const std::size_t used = parse_ss3(pos + 2, false);
      if (used != 0) return used + 2;
      if (!final) return 0;
      push_key(KeyEvent::character(U'O', KeyModifiers::kAlt));
      return 2;
    }
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X': {
      const std::size_t used = parse_string(pos + 2, final);
      if (used != 0) return used + 2;
      if (!final) return 0;
      push_key(KeyEvent::character(static_cast<unsigned char>(c), KeyModifiers::kAlt));
      return 2;
    }
    case '\x1b': {
      // Esc before an escape sequence: the sequence's key with Alt (rxvt and others).
      if (pos + 2 >= pending_.size()) {
        if (!final) return 0;
        push_key(KeyEvent::key(kEsc, KeyModifiers::kAlt));
        return 2;
      }
      const char n = pending_[pos + 2];
      if (n == '[' || n == 'O') {
        const std::size_t used =
            n == '[' ? parse_csi(pos + 3, true, final) : parse_ss3(pos + 3, true);
        if (used != 0) return used + 3;
        if (!final) return 0;
      }
      push_key(KeyEvent::key(kEsc, KeyModifiers::kAlt));
      return 2;
    }
    default:
      break;
  }
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) {
    push_key(with_alt(key_for_byte(b), true));
    return 2;
  }
  const std::size_t used = parse_utf8(pos + 1, true, final);
  return used == 0 ? 0 : used + 1;
}

std::size_t InputParser::parse_string(std::size_t pos, bool final) {
  for (std::size_t i = pos; i < pending_.size(); ++i) {
    if (pending_[i] == '\x07') return i + 1 - pos;
    if (pending_[i] == '\x1b' && i + 1 < pending_.size() && pending_[i + 1] == '\\') {
      return i + 2 - pos;
    }
  }
  (void) final;
  return 0;
}

std::size_t InputParser::parse_ss3(std::size_t pos, bool alt) {
  std::size_t i = pos;
  std::uint32_t mod = 0;
  while (i < pending_.size() && pending_[i] >= '0' && pending_[i] <= '9' && i - pos < 3) {
    mod = mod * 10 + static_cast<std::uint32_t>(pending_[i] - '0');
    ++i;
  }
  if (i >= pending_.size()) return 0;
  const char final = pending_[i];
  const KeyModifiers mods = modifiers_from_param(mod);
  if (final == 'M') {
    push_key(with_alt(KeyEvent::key(kEnter, mods), alt));
  } else if (final != 'Z') {
    if (auto key = letter_key(final, mods)) push_key(with_alt(*key, alt));
  }
  return i + 1 - pos;
}

std::size_t InputParser::parse_csi(std::size_t pos, bool alt, bool final) {
  (void) final;
  if (pos < pending_.size() && pending_[pos] == 'M') {
    // An old-style mouse report: three raw bytes follow.
    return pos + 4 <= pending_.size() ? 4 : 0;
  }
  if (pos < pending_.size() && pending_[pos] == '[') {
    // The Linux console's F1 to F5: CSI [ A to CSI [ E.
    if (pos + 1 >= pending_.size()) return 0;
    const char f = pending_[pos + 1];
    if (f >= 'A' && f <= 'E') {
      push_key(with_alt(KeyEvent::function(static_cast<std::uint8_t>(f - 'A' + 1)), alt));
    }
    return 2;
  }
  std::size_t i = pos;
  while (i < pending_.size() && pending_[i] >= 0x30 && pending_[i] <= 0x3F) ++i;
  const std::size_t params_end = i;
  while (i < pending_.size() && pending_[i] >= 0x20 && pending_[i] <= 0x2F) ++i;
  if (i >= pending_.size()) {
    if (i - pos > kMaxCsiLength) return i - pos;
    return 0;
  }
  const auto fb = static_cast<unsigned char>(pending_[i]);
  if (fb < 0x40 || fb > 0x7E) {
    // Broken off by a byte that cannot be in a sequence: drop what came before it.
    return i - pos;
  }
  const std::size_t used = i + 1 - pos;
  const std::string_view params_text(pending_.data() + pos, params_end - pos);
  const bool intermediates = params_end != i;
  const char final_byte = static_cast<char>(fb);
  if (intermediates || used > kMaxCsiLength) return used;
  if (!params_text.empty() && params_text[0] >= '<' && params_text[0] <= '?') {
    return used;  // private forms: SGR mouse, answers to queries
  }
  const auto params = parse_params(params_text);
  if (!params) return used;
  // Key releases (reported only when a program asks for them) are no key presses.
  if (param(*params, 1, 1, 1) == 3) return used;

  if (final_byte == '~') {
    const std::uint32_t n = param(*params, 0, 0, 0);
    if (n == 200) {
      in_paste_ = true;
      return used;
    }
    if (n == 27) {
      // xterm's modifyOtherKeys form: CSI 27 ; modifiers ; code ~
      const auto mods = modifiers_from_param(param(*params, 1, 0, 1));
      if (auto key = key_for_code(param(*params, 2, 0, 0), 0, mods)) {
        push_key(with_alt(*key, alt));
      }
      return used;
    }
    if (auto key = tilde_key(n, modifiers_from_param(param(*params, 1, 0, 1)))) {
      push_key(with_alt(*key, alt));
    }
    return used;
  }
  if (final_byte == 'u') {
    const auto mods = modifiers_from_param(param(*params, 1, 0, 1));
    if (auto key = key_for_code(param(*params, 0, 0, 0), param(*params, 0, 1, 0), mods)) {
      push_key(with_alt(*key, alt));
    }
    return used;
  }
  // Letter keys: "CSI A" or "CSI 1 ; modifiers A". A first parameter other than 1 is a report
  // (cursor position ends in R too), not a key.
  if (param(*params, 0, 0, 1) != 1) return used;
  if (auto key = letter_key(final_byte, modifiers_from_param(param(*params, 1, 0, 1)))) {
    push_key(with_alt(*key, alt));
  }
  return used;
}

}  // namespace kavro::term
