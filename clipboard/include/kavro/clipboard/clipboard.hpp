// Copying text to the X11 clipboard.
//
// X11 has no clipboard storage: the program that owns the CLIPBOARD selection hands the text to
// every program that asks for it. So a copy starts a server thread with its own connection to
// the display; it owns CLIPBOARD and answers paste requests (TARGETS, TIMESTAMP, UTF8_STRING,
// STRING as Latin-1, text/plain) until another program takes the selection or kavro exits.
// Texts larger than one X request are sent incrementally (the INCR protocol). libxcb rather than
// Xlib, because Xlib's default I/O error handler ends the whole process when the display goes.
//
// Errors come back as a chain: "open system clipboard" when no connection to a display can be
// made (DISPLAY unset, server gone), "write to system clipboard" when the server would not make
// us the owner or did not answer; each followed by the reason.
//
// Thread safety: `copy_to_clipboard` may be called from any thread (calls are serialised). An
// `X11Clipboard` may be used from any thread; its server thread is internal.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavro/support/error_chain.hpp"

namespace kavro::clipboard {

// One connection to the X server with its own serving thread.
class X11Clipboard {
 public:
  // Connects to the display named by DISPLAY. Nothing is owned until `set_text`.
  [[nodiscard]] static std::expected<std::unique_ptr<X11Clipboard>, support::Error> open();

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;
  // Stops serving and closes the connection; the selection then has no owner.
  ~X11Clipboard();

  // Takes the CLIPBOARD selection with `text` (UTF-8) and serves it from then on. Waits at most
  // `timeout` for the X server to confirm the ownership.
  [[nodiscard]] std::expected<void, support::Error> set_text(
      std::string text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // False once the serving thread has ended: another program took the selection and every
  // transfer in progress is over, or the connection broke. A new copy then needs a new object.
  [[nodiscard]] bool serving() const;

  class Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts `text` on the system clipboard through one process-wide X11Clipboard, opened on first use
// and opened anew when the previous one has stopped serving.
[[nodiscard]] std::expected<void, support::Error> copy_to_clipboard(std::string_view text);

// Puts a text on the system clipboard: copy_to_clipboard, or a test's own.
using ClipboardWriter = std::function<std::expected<void, support::Error>(std::string_view)>;

}  // namespace kavro::clipboard
