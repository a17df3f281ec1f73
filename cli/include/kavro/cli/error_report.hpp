// The one place an error of the front end is turned into the text written on standard error.
#pragma once

#include <string>
#include <utility>

#include "kavro/support/error_chain.hpp"

namespace kavro::cli {

// "Error: {message}\n", then, when there are causes, "\nCaused by:\n" and the causes outermost
// first: a single cause indented by four spaces, several numbered from 0 in a five-character
// field followed by ": ". A cause that spans lines continues indented to its text.
[[nodiscard]] std::string format_error_report(const support::Error& error);

// A subsystem error (anything with message() and causes()) as a front-end error.
template <typename E>
[[nodiscard]] support::Error to_error(const E& error) {
  return support::Error(error.message(), error.causes());
}

}  // namespace kavro::cli
