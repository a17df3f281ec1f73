// Where a test can hold a copy, so that a stop can come after the serving thread answered the
// copy's request and before the copy looked at the answer: an order no X server can be made to
// keep from outside.
#pragma once

#include <functional>

namespace kavro::clipboard {

// The points of a copy at which the hook is called.
enum class CopyPoint {
  kQueued,    // on the copying thread: the serving thread has the request, and the copy has
              // not yet looked for its answer
  kAnswered,  // on the serving thread: the request has just got its answer (the first one)
};

// Tests only: `hook` is called at each CopyPoint of every copy from now on, of every
// X11Clipboard. It may be called while the clipboard holds its own locks, so it must not call
// into the clipboard. Only tests call this: no input, setting or environment variable reaches
// it, and without it (an empty hook, the default) nothing is called.
void set_copy_hook_for_testing(std::function<void(CopyPoint)> hook);

}  // namespace kavro::clipboard
