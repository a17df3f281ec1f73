// The usual visitor helper: one callable made of several lambdas, for std::visit over the
// variants the front end and the interfaces take apart (commands, agent events).
#pragma once

namespace kavro::support {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace kavro::support
