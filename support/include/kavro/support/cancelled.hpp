// How a stop request comes back out of a wait, in every layer alike: the layer's own error
// type has a `cancelled()` value, and `is_cancelled()` is true for it and for nothing else.
// Callers decide from that returned value, never by re-reading the stop token afterwards, so
// a call that finished just as the stop came keeps its result, and only a wait the stop
// actually cut short is dropped.
#pragma once

#include <concepts>

namespace kavro::support {

template <typename E>
concept CancellableError = requires(const E& e) {
  { E::cancelled() } -> std::same_as<E>;
  { e.is_cancelled() } -> std::same_as<bool>;
};

}  // namespace kavro::support
