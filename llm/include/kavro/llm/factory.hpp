// Building a provider from a named entry of the configuration. Used at start-up for the
// default provider and by the provider switch of a running session.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "kavro/config/config.hpp"
#include "kavro/config/load.hpp"
#include "kavro/llm/provider.hpp"

namespace kavro::llm {

// The provider named by `defaults.provider`, exactly as create_provider_named builds it.
[[nodiscard]] std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider(
    const config::LoadedConfig& loaded);

// Looks `name` up in `providers` (exact match): ProviderNotConfigured when absent. Resolves
// the API key before looking at the style, so an entry with neither a key nor a known style
// reports MissingApiKey. Then `api_style` (absent: "openai"), compared exactly: "openai" or
// "anthropic", anything else UnsupportedProvider. Reads the environment (the key variable);
// sends nothing.
[[nodiscard]] std::expected<std::shared_ptr<LlmProvider>, LlmError> create_provider_named(
    const config::Config& config, std::string_view name);

// Starts loading the HTTP library on a background thread, for a run that will talk to a model:
// its cost then overlaps the rest of the start-up instead of delaying the first request.
// Returns at once and never fails; a library that cannot be loaded is reported by the first
// request. Commands that send nothing never call it, and never load the library.
void preload_http_client();
// Waits for a loading started by preload_http_client to end; call before the process exits.
void finish_http_client_preload();
// Runs `start` at once, or, while that loading runs, on the loading thread as soon as it has
// ended. Starting a thread waits while the library is being mapped (the C library sets up a new
// thread's thread-local storage under the dynamic loader's lock), so a thread that must never
// wait, such as the full-screen interface's, starts its threads through this.
void after_http_client_preload(std::function<void()> start);

}  // namespace kavro::llm
