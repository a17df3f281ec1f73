// The log target of the OpenAI-style provider, shared by its request and stream code.
#pragma once

#include "kavro/support/log.hpp"

namespace kavro::llm {

inline constinit support::LogTarget kOpenAiLog("kavro_llm::provider::openai");

}  // namespace kavro::llm
