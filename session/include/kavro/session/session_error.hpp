// The one error type of the session store: five kinds with fixed messages. Owns its data;
// may outlive the store and move to another thread.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace kavro::session {

class SessionError {
 public:
  enum class Kind { kDatabase, kNotFound, kSerialize, kIo, kLockPoisoned };

  // The database library's error text (also "Invalid parameter name: {}" for stored times
  // and tool-call lists that cannot be read).
  [[nodiscard]] static SessionError database(std::string text);
  [[nodiscard]] static SessionError not_found(std::string id);
  [[nodiscard]] static SessionError serialize(std::string text);
  // `text` is the system error's text, e.g. "Permission denied (os error 13)".
  [[nodiscard]] static SessionError io(std::string text);
  [[nodiscard]] static SessionError io(const std::error_code& ec);
  [[nodiscard]] static SessionError lock_poisoned();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // kDatabase, kSerialize, kIo: the inner error's text; kNotFound: the id; else empty.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

  // "database error: {}", "session not found: {}", "serialization error: {}",
  // "IO error: {}", "session store lock poisoned".
  [[nodiscard]] std::string message() const;
  // The inner error's text for kDatabase, kSerialize and kIo; empty otherwise.
  [[nodiscard]] std::vector<std::string> causes() const;

  bool operator==(const SessionError&) const = default;

 private:
  SessionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace kavro::session
