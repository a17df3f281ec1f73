// Messages of the terminal layer's errors.
#include "kavro/term/error.hpp"

#include "kavro/support/io_error.hpp"

namespace kavro::term {

std::string TermError::message() const {
  switch (kind) {
    case Kind::kEndOfInput:
      return op + ": end of input";
    case Kind::kHangUp:
      return op + ": terminal hung up";
    case Kind::kIo:
      break;
  }
  return op + ": " + support::os_error_text(os_errno);
}

}  // namespace kavro::term
