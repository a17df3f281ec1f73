// Turns the bytes a terminal sends into key and paste events. Pure: bytes in, events out, no
// I/O and no clock, so any split of the input across reads gives the same events.
//
// Understood: plain characters (UTF-8) and control bytes; Esc followed by a key as that key with
// Alt; CSI and SS3 cursor and function keys with xterm modifier parameters; `CSI n ~` keys; the
// keyboard-enhancement form `CSI code[:alternates] ; modifiers[:event] u` and xterm's
// `CSI 27 ; modifiers ; code ~`; bracketed paste between `CSI 200 ~` and `CSI 201 ~`. Mouse and
// focus reports, key releases, answers to queries (CSI with private markers, OSC, DCS, APC) and
// sequences not understood are dropped whole.
//
// A sequence cut short at the end of the input is held until more bytes come or the caller
// decides none will (`flush`): the terminal may have written it in one go that arrived in two
// reads, or the user may have pressed Esc (or Alt+[) alone. Deciding when is the event source's
// job. A paste is held until its end marker, with no time limit.
//
// Not thread-safe; one parser per input stream.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "kavro/term/event.hpp"

namespace kavro::term {

class InputParser {
 public:
  // Parses `bytes` after what is held; complete events are queued.
  void feed(std::string_view bytes);

  // Treats the held bytes as complete: a lone Esc becomes the Esc key, "Esc [" becomes Alt+[,
  // an incomplete UTF-8 character is dropped. An unfinished paste stays held.
  void flush();

  // True when bytes are held that `flush` would turn into events (not counting a paste).
  [[nodiscard]] bool has_pending() const noexcept;
  // True while inside a bracketed paste whose end marker has not arrived.
  [[nodiscard]] bool in_paste() const noexcept { return in_paste_; }

  [[nodiscard]] bool has_event() const noexcept { return !events_.empty(); }
  // The oldest queued event, removed from the queue.
  [[nodiscard]] std::optional<Event> next();

 private:
  void parse(bool final);
  void parse_paste();
  // Each returns the number of bytes consumed from `pending_` at `pos`, or 0 when the sequence
  // is incomplete (more bytes needed).
  std::size_t parse_escape(std::size_t pos, bool final);
  std::size_t parse_csi(std::size_t pos, bool alt, bool final);
  std::size_t parse_ss3(std::size_t pos, bool alt);
  std::size_t parse_string(std::size_t pos, bool final);
  std::size_t parse_utf8(std::size_t pos, bool alt, bool final);
  void push_key(KeyEvent key);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
  std::deque<Event> events_;
};

}  // namespace kavro::term
