// Random identifiers for sessions, messages and anything else that needs a name no other
// process will draw: UUID version 4 in lower-case hyphenated form.
#pragma once

#include <string>

namespace kavro::support {

// 36 characters, e.g. "0f8e2a4c-9b1d-4c3e-8a7f-1234567890ab". Thread-safe.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace kavro::support
