/*
 * Builds session errors from a kind and a detail text, and renders them back as a prefixed message
 * and a list of causes. The io form that takes an error code stores the operating system's text
 * for that code.
 */
#include "kavro/session/session_error.hpp"

#include "kavro/support/io_error.hpp"

namespace kavro::session {

SessionError SessionError::database(std::string text) { return {Kind::kDatabase, std::move(text)}; }
SessionError SessionError::not_found(std::string id) { return {Kind::kNotFound, std::move(id)}; }
SessionError SessionError::serialize(std::string text) {
  return {Kind::kSerialize, std::move(text)};
}
SessionError SessionError::io(std::string text) { return {Kind::kIo, std::move(text)}; }
SessionError SessionError::io(const std::error_code& ec) {
  return {Kind::kIo, support::os_error_text(ec)};
}
// The detail stays empty because message() gives fixed text for this kind.
SessionError SessionError::lock_poisoned() { return {Kind::kLockPoisoned, {}}; }

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::kDatabase:
      return "database error: " + detail_;
    case Kind::kNotFound:
      return "session not found: " + detail_;
    case Kind::kSerialize:
      return "serialization error: " + detail_;
    case Kind::kIo:
      return "IO error: " + detail_;
    case Kind::kLockPoisoned:
      return "session store lock poisoned";
  }
  // Reached only when kind_ holds a value outside the listed kinds.
  return {};
}

std::vector<std::string> SessionError::causes() const {
  switch (kind_) {
    case Kind::kDatabase:
    case Kind::kSerialize:
    case Kind::kIo:
      // The detail is the only cause. A not-found error's id is not treated as a cause.
      return {detail_};
    default:
      return {};
  }
}

}  // namespace kavro::session
