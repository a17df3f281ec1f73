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
// Cancellation: a copy takes a stop token and looks at it once its connection is open and again
// right before it takes the selection. A copy stopped before that point never takes it, also
// when the X server answers long after the stop (a stalled server cannot be interrupted while
// it opens); it comes back as CopyError::cancelled(), however its connection ends: one that
// could not be opened, or broke, after the stop is no failure of the copy. A copy that had
// already taken the selection when the stop came reports its success, or the failure of the
// taking: the clipboard holds what it says.
//
// Thread safety: `copy_to_clipboard` may be called from any thread (calls are serialised). An
// `X11Clipboard` may be used from any thread; its server thread is internal.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/support/error_chain.hpp"

namespace kavro::clipboard {

// Why a copy left the clipboard as it was: the failure's chain, or a stop that came before the
// selection was taken (is_cancelled; its chain then only says so).
class CopyError {
 public:
  explicit CopyError(support::Error error) : error_(std::move(error)) {}
  [[nodiscard]] static CopyError cancelled();
  [[nodiscard]] bool is_cancelled() const noexcept { return cancelled_; }
  [[nodiscard]] const support::Error& error() const noexcept { return error_; }
  [[nodiscard]] const std::string& message() const { return error_.message(); }
  [[nodiscard]] const std::vector<std::string>& chain() const { return error_.chain(); }

 private:
  support::Error error_;
  bool cancelled_ = false;
};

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
  // `timeout` for the X server to confirm the ownership. A stop, or the time limit, that comes
  // before the selection is taken ends the wait at once and the selection is then never taken
  // for this text (cancelled, or the time-limit error); once the taking has begun, its outcome
  // is waited for (within the time limit) and reported.
  [[nodiscard]] std::expected<void, CopyError> set_text(
      std::string text, std::chrono::milliseconds timeout = std::chrono::seconds(5),
      std::stop_token stop = {});

  // False once the serving thread has ended: another program took the selection and every
  // transfer in progress is over, or the connection broke. A new copy then needs a new object.
  [[nodiscard]] bool serving() const;

  class Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts `text` on the system clipboard through one process-wide X11Clipboard, opened on first use
// and opened anew when the previous one has stopped serving. `stop` as for set_text.
[[nodiscard]] std::expected<void, CopyError> copy_to_clipboard(std::string_view text,
                                                               std::stop_token stop = {});

// Puts a text on the system clipboard: copy_to_clipboard, or a test's own.
using ClipboardWriter =
    std::function<std::expected<void, CopyError>(std::string_view, std::stop_token)>;

}  // namespace kavro::clipboard
