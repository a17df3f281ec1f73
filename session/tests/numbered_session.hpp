// A session fixed by its id and message count alone, so every process and every round of a
// test builds the same one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kavro/session/session.hpp"

namespace kavro::session::fixture {

inline constexpr std::int64_t kNumberedT0 = 1'700'000'000'000'000'000;

// `n` messages, user and assistant in turn, each "message <i>" followed by `padding` x's; the
// times grow by a nanosecond a message.
inline Session numbered_session(std::string id, std::size_t n, std::size_t padding) {
  const auto at = [](std::size_t offset) {
    return UtcTime(std::chrono::nanoseconds(kNumberedT0 + static_cast<std::int64_t>(offset)));
  };
  Session s;
  s.id = std::move(id);
  s.cwd = "/w";
  s.created_at = at(0);
  s.updated_at = at(n);
  for (std::size_t i = 0; i < n; ++i) {
    Message m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 == 0 ? Role::kUser : Role::kAssistant;
    m.content.text = "message " + std::to_string(i) + std::string(padding, 'x');
    m.created_at = at(i);
    s.messages.push_back(std::move(m));
  }
  return s;
}

}  // namespace kavro::session::fixture
