// The one error type of the terminal layer: a failed read, write, poll or size query on the
// terminal, or a terminal that went away.
#pragma once

#include <cstdint>
#include <string>

namespace kavro::term {

struct TermError {
  enum class Kind : std::uint8_t {
    kIo,          // a system call failed; `op` names it, `os_errno` says why
    kEndOfInput,  // reading the terminal gave end of file
    kHangUp,      // the terminal hung up or the descriptor is not usable
  };
  Kind kind = Kind::kIo;
  // What was being done, such as "read from the terminal".
  std::string op;
  int os_errno = 0;

  // "{op}: {system text}" for kIo; "{op}: end of input" and "{op}: terminal hung up" otherwise.
  [[nodiscard]] std::string message() const;
};

}  // namespace kavro::term
