// The X11 clipboard owner: a thread that holds the CLIPBOARD selection and answers the
// conversion requests of other programs, following the ICCCM selection rules.
#include "kavro/clipboard/clipboard.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "copy_hook_for_testing.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

constexpr const char* kOpenContext = "open system clipboard";
constexpr const char* kWriteContext = "write to system clipboard";

CopyError write_error(std::string reason) {
  return CopyError(support::Error(kWriteContext, {std::move(reason)}));
}

// A requestor that stops reading an incremental transfer is given up after this long, so a
// crashed paster cannot pin the text and the thread forever.
constexpr auto kTransferIdleLimit = std::chrono::seconds(30);
// An ownership request whose timestamp never arrives is failed after this long.
constexpr auto kOwnershipLimit = std::chrono::seconds(10);

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  // A property on our own window, touched only to learn the server's current time.
  xcb_atom_t time_probe = XCB_NONE;
};

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display ? display : "";
}

std::string connect_error_text(int code) {
  const std::string display = display_name();
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      if (display.empty()) return "no X11 display: DISPLAY is not set";
      return fmt::format("invalid X11 display name \"{}\"", display);
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return fmt::format("X11 display \"{}\" has no such screen", display);
    case XCB_CONN_ERROR:
      return fmt::format("cannot connect to X11 display \"{}\"", display);
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory while connecting to the X11 display";
    default:
      return fmt::format("X11 connection to \"{}\" failed (xcb error {})", display, code);
  }
}

// ISO Latin-1 for the STRING target; characters outside it become "?".
std::string to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = support::decode_utf8(utf8, pos);
    out.push_back(cp <= 0xFF ? static_cast<char>(static_cast<unsigned char>(cp)) : '?');
  }
  return out;
}

// Set by tests only (see set_copy_hook_for_testing). Never destroyed: the serving thread of
// copy_to_clipboard's clipboard may come by until the process ends.
struct CopyHook {
  std::mutex mutex;
  std::function<void(CopyPoint)> hook;
};
CopyHook& copy_hook() {
  static auto* hook = new CopyHook;
  return *hook;
}

void reach(CopyPoint point) {
  std::function<void(CopyPoint)> hook;
  {
    const std::lock_guard lock(copy_hook().mutex);
    hook = copy_hook().hook;
  }
  if (hook) hook(point);
}

// One copy's request to the serving thread, shared with the thread that waits for its answer.
// Taking the selection and giving up on the request exclude each other under `mu`: the serving
// thread takes the selection only for a request nobody gave up on, and the waiter gives up only
// on one whose taking has not begun, so what the copy reports is what the clipboard holds.
class Request {
 public:
  explicit Request(std::string text) : text_(std::move(text)) {}

  // Serving thread: true when the selection may be taken for this request; from then on the
  // waiter waits for the answer.
  bool begin_taking() {
    std::lock_guard lock(mu_);
    if (given_up_) return false;
    taking_ = true;
    return true;
  }
  bool given_up() const {
    std::lock_guard lock(mu_);
    return given_up_;
  }
  // The first answer counts.
  void answer(Outcome outcome) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    answered_.notify_all();
    reach(CopyPoint::kAnswered);
  }
  std::string take_text() { return std::move(text_); }

  // Waiter: the answer; given up (the selection is then never taken for it) when `stop` or
  // `deadline` came before the taking began, also when a failure had answered it by the time the
  // stop was seen; neither when the taking began and no answer came by `deadline`.
  struct Waited {
    std::optional<Outcome> outcome;
    bool given_up = false;
  };
  Waited wait(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    answered_.wait_until(lock, stop, deadline, [&] { return outcome_.has_value(); });
    // A stop before the taking began ends the copy, also when a failure (its connection broke)
    // answered the request before the stop was seen: the copy was given up on all the same.
    if (!taking_ && (!outcome_ || stop.stop_requested())) {
      given_up_ = true;
      return {std::nullopt, true};
    }
    // The selection is being taken: its outcome is what happened, stop or not.
    answered_.wait_until(lock, deadline, [&] { return outcome_.has_value(); });
    return {outcome_, false};
  }

 private:
  std::string text_;
  mutable std::mutex mu_;
  std::condition_variable_any answered_;
  bool given_up_ = false;
  bool taking_ = false;
  std::optional<Outcome> outcome_;
};

struct Transfer {
  xcb_window_t window = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

}  // namespace

class X11Clipboard::Impl {
 public:
  Impl(xcb_connection_t* conn, xcb_window_t window, const Atoms& atoms, std::size_t max_chunk,
       support::UniqueFd wake)
      : conn_(conn), window_(window), atoms_(atoms), max_chunk_(max_chunk), wake_(std::move(wake)) {
    thread_ = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    xcb_disconnect(conn_);
  }

  std::expected<void, CopyError> set_text(std::string text, std::chrono::milliseconds timeout,
                                          std::stop_token stop) {
    const auto deadline = Clock::now() + timeout;
    auto request = std::make_shared<Request>(std::move(text));
    {
      std::lock_guard lock(mu_);
      // The connection may have taken long to open (a stalled server): a stop that came
      // meanwhile leaves the clipboard alone, also when the connection has closed since.
      if (stop.stop_requested()) return std::unexpected(CopyError::cancelled());
      if (finished_) return std::unexpected(write_error("the clipboard connection closed"));
      commands_.push_back(request);
    }
    wake();
    reach(CopyPoint::kQueued);
    const auto [outcome, given_up] = request->wait(stop, deadline);
    if (given_up && stop.stop_requested()) return std::unexpected(CopyError::cancelled());
    if (!outcome) {
      return std::unexpected(write_error("the X server did not confirm the clipboard in time"));
    }
    if (!*outcome) return std::unexpected(write_error(outcome->error()));
    return {};
  }

  bool serving() const {
    std::lock_guard lock(mu_);
    return !finished_;
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    // The counter only needs to be non-zero; a full counter (EAGAIN) already wakes the thread.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void run() {
    const int xfd = xcb_get_file_descriptor(conn_);
    for (;;) {
      std::deque<std::shared_ptr<Request>> commands;
      {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
        if (stop_) break;
      }
      for (auto& request : commands) begin_ownership(std::move(request));
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        handle(event);
        std::free(event);
      }
      xcb_flush(conn_);
      if (xcb_connection_has_error(conn_)) {
        fail_pending("the connection to the X server was lost");
        break;
      }
      expire(Clock::now());
      {
        // Decided under the lock, so a command queued meanwhile is never left unanswered.
        std::lock_guard lock(mu_);
        if (stop_) break;
        if (commands_.empty() && ever_owned_ && !owning_ && !awaiting_ && transfers_.empty()) {
          finished_ = true;
          return;
        }
      }
      std::array<pollfd, 2> fds{{{xfd, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      const bool timed = awaiting_ || !transfers_.empty();
      if (::poll(fds.data(), fds.size(), timed ? 1000 : -1) < 0 && errno != EINTR) {
        fail_pending(support::os_error_text(errno));
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
      }
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    for (auto& request : commands_) request->answer(std::unexpected("the clipboard closed"));
    commands_.clear();
    if (awaiting_)
      std::exchange(awaiting_, nullptr)->answer(std::unexpected("the clipboard closed"));
  }

  void fail_pending(const std::string& reason) {
    if (awaiting_) std::exchange(awaiting_, nullptr)->answer(std::unexpected(reason));
  }

  // Selection ownership needs a real server timestamp (ICCCM forbids CurrentTime), and the only
  // way to get one is an event: a zero-length append to our own property yields PropertyNotify.
  void begin_ownership(std::shared_ptr<Request> request) {
    // Nobody waits for it any more: it must not displace a copy somebody does wait for.
    if (request->given_up()) return;
    if (awaiting_) awaiting_->answer(std::unexpected("replaced by a newer copy"));
    awaiting_ = std::move(request);
    awaiting_since_ = Clock::now();
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_.time_probe, XCB_ATOM_INTEGER,
                        8, 0, nullptr);
  }

  void finish_ownership(xcb_timestamp_t time) {
    const std::shared_ptr<Request> request = std::exchange(awaiting_, nullptr);
    // Given up (stopped, or past its time limit): the copy reported that it did not happen.
    if (!request->begin_taking()) return;
    xcb_set_selection_owner(conn_, window_, atoms_.clipboard, time);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr);
    const bool owned = reply && reply->owner == window_;
    std::free(reply);
    if (!owned) {
      request->answer(std::unexpected("the X server did not make kavro the clipboard owner"));
      return;
    }
    owning_ = true;
    ever_owned_ = true;
    owned_time_ = time;
    utf8_ = std::make_shared<const std::string>(request->take_text());
    latin1_.reset();
    request->answer({});
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_PROPERTY_NOTIFY:
        on_property(*reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      case XCB_SELECTION_REQUEST:
        on_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // A clear older than our latest ownership belongs to an ownership we already replaced.
        if (clear.selection == atoms_.clipboard && owning_ && clear.time >= owned_time_) {
          owning_ = false;
          utf8_.reset();
          latin1_.reset();
        }
        break;
      }
      default:
        // Errors (a requestor window that vanished mid-transfer) end that transfer by timeout.
        break;
    }
  }

  void on_property(const xcb_property_notify_event_t& ev) {
    if (ev.window == window_ && ev.atom == atoms_.time_probe) {
      if (awaiting_) finish_ownership(ev.time);
      return;
    }
    if (ev.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.window == ev.window && t.property == ev.atom;
    });
    if (it == transfers_.end()) return;
    // The requestor deleted the last piece: send the next one, or the empty piece that ends it.
    Transfer& t = *it;
    const std::size_t n = std::min(max_chunk_, t.data->size() - t.offset);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, t.window, t.property, t.type, 8,
                        static_cast<std::uint32_t>(n), t.data->data() + t.offset);
    t.offset += n;
    t.last_activity = Clock::now();
    if (n == 0) end_transfer(it);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    const xcb_window_t window = it->window;
    transfers_.erase(it);
    const bool window_busy = std::any_of(transfers_.begin(), transfers_.end(),
                                         [&](const Transfer& t) { return t.window == window; });
    if (!window_busy) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &none);
    }
  }

  void expire(Clock::time_point now) {
    if (awaiting_ && now - awaiting_since_ > kOwnershipLimit) {
      fail_pending("the X server did not answer");
    }
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_activity > kTransferIdleLimit) {
        end_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  void on_request(const xcb_selection_request_event_t& req) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = XCB_NONE;
    // Obsolete requestors name no property; the target's name stands in for it.
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    const bool valid_time = req.time == XCB_CURRENT_TIME || req.time >= owned_time_;
    if (owning_ && req.selection == atoms_.clipboard && valid_time) {
      if (answer(req.requestor, property, req.target)) notify.property = property;
    }
    std::array<char, 32> buffer{};
    std::memcpy(buffer.data(), &notify, sizeof notify);
    xcb_send_event(conn_, false, req.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
  }

  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (target == atoms_.targets) {
      const std::array<xcb_atom_t, 5> offered{atoms_.targets, atoms_.timestamp, atoms_.utf8_string,
                                              XCB_ATOM_STRING, atoms_.text_plain};
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          offered.size(), offered.data());
      return true;
    }
    if (target == atoms_.timestamp) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32,
                          1, &owned_time_);
      return true;
    }
    std::shared_ptr<const std::string> data;
    if (target == atoms_.utf8_string || target == atoms_.text_plain) {
      data = utf8_;
    } else if (target == XCB_ATOM_STRING) {
      if (!latin1_) latin1_ = std::make_shared<const std::string>(to_latin1(*utf8_));
      data = latin1_;
    } else {
      return false;
    }
    if (data->size() <= max_chunk_) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return true;
    }
    // Too large for one request: announce INCR with a lower bound of the size, then send one
    // piece each time the requestor deletes the property (watched through PropertyNotify).
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1,
                        &size);
    std::erase_if(transfers_, [&](const Transfer& t) {
      return t.window == requestor && t.property == property;
    });
    transfers_.push_back(Transfer{requestor, property, target, data, 0, Clock::now()});
    return true;
  }

  xcb_connection_t* conn_;
  const xcb_window_t window_;
  const Atoms atoms_;
  const std::size_t max_chunk_;
  support::UniqueFd wake_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Request>> commands_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;

  // Owned by the serving thread.
  std::shared_ptr<Request> awaiting_;
  Clock::time_point awaiting_since_;
  bool owning_ = false;
  bool ever_owned_ = false;
  xcb_timestamp_t owned_time_ = XCB_CURRENT_TIME;
  std::shared_ptr<const std::string> utf8_;
  std::shared_ptr<const std::string> latin1_;
  std::vector<Transfer> transfers_;
};

std::expected<std::unique_ptr<X11Clipboard>, support::Error> X11Clipboard::open() {
  const auto fail = [](std::string reason) {
    return std::unexpected(support::Error(kOpenContext, {std::move(reason)}));
  };
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (const int code = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return fail(connect_error_text(code));
  }
  support::ScopeExit guard([conn] { xcb_disconnect(conn); });

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return fail(connect_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));

  const xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_void_cookie_t created = xcb_create_window_checked(
      conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

  constexpr std::array<std::string_view, 6> names{"CLIPBOARD",   "TARGETS",    "TIMESTAMP",
                                                  "UTF8_STRING", "text/plain", "INCR"};
  std::array<xcb_intern_atom_cookie_t, names.size() + 1> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(conn, 0, names[i].size(), names[i].data());
  }
  constexpr std::string_view probe = "KAVRO_CLIPBOARD_TIME";
  cookies[names.size()] = xcb_intern_atom(conn, 0, probe.size(), probe.data());
  std::array<xcb_atom_t, names.size() + 1> values{};
  bool atoms_ok = true;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookies[i], nullptr);
    atoms_ok = atoms_ok && reply;
    values[i] = reply ? reply->atom : XCB_NONE;
    std::free(reply);
  }
  if (xcb_generic_error_t* error = xcb_request_check(conn, created)) {
    const int code = error->error_code;
    std::free(error);
    return fail(fmt::format("cannot create the clipboard window (X error {})", code));
  }
  if (!atoms_ok || xcb_connection_has_error(conn)) {
    return fail("the X server did not answer the clipboard set-up");
  }
  Atoms atoms;
  atoms.clipboard = values[0];
  atoms.targets = values[1];
  atoms.timestamp = values[2];
  atoms.utf8_string = values[3];
  atoms.text_plain = values[4];
  atoms.incr = values[5];
  atoms.time_probe = values[6];

  // Requests stay within the core size limit (no BIG-REQUESTS): ChangeProperty has a 24-byte
  // header, and the limit counts 4-byte units.
  const std::size_t max_request = xcb_get_setup(conn)->maximum_request_length;
  const std::size_t max_chunk = (max_request - 6) * 4;

  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(support::os_error_text(errno));
  guard.release();
  auto impl = std::make_unique<Impl>(conn, window, atoms, max_chunk, std::move(wake));
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

void set_copy_hook_for_testing(std::function<void(CopyPoint)> hook) {
  const std::lock_guard lock(copy_hook().mutex);
  copy_hook().hook = std::move(hook);
}

CopyError CopyError::cancelled() {
  CopyError error(support::Error(kWriteContext, {"cancelled"}));
  error.cancelled_ = true;
  return error;
}

std::expected<void, CopyError> X11Clipboard::set_text(std::string text,
                                                      std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
  return impl_->set_text(std::move(text), timeout, std::move(stop));
}

bool X11Clipboard::serving() const { return impl_->serving(); }

std::expected<void, CopyError> copy_to_clipboard(std::string_view text, std::stop_token stop) {
  static std::mutex mu;
  // Deliberately never destroyed: the server thread serves the text until the process ends,
  // and no static destructor has to join it.
  static auto* current = new std::unique_ptr<X11Clipboard>();
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!*current || !(*current)->serving()) {
      current->reset();
      auto opened = X11Clipboard::open();
      // A stalled server holds the opening until it answers or dies: a stop that came
      // meanwhile is the end of the copy, however the opening ended.
      if (!opened && stop.stop_requested()) return std::unexpected(CopyError::cancelled());
      if (!opened) return std::unexpected(CopyError(std::move(opened.error())));
      *current = std::move(*opened);
    }
    auto result = (*current)->set_text(std::string(text), std::chrono::seconds(5), stop);
    // The previous owner may have stopped serving between the check and the request.
    if (result || result.error().is_cancelled() || (*current)->serving()) return result;
  }
  return std::unexpected(write_error("the clipboard connection closed"));
}

}  // namespace kavro::clipboard
