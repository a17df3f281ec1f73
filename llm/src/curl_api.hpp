// libcurl is loaded at run time, not linked: it and the thirty-odd libraries it pulls in (TLS,
// Kerberos, LDAP, ...) would cost every command their start-up time, including the many that
// never send a request. A run that will talk to a model starts the load on a thread of its own
// as early as it can, so the cost overlaps the rest of its start-up instead of adding to it.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

namespace kavro::llm {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads the library, resolves every entry point and runs its global initialisation, once per
// process; later calls (from any thread) wait for that first one and share its outcome. The
// error is the loader's or the library's text. The table lives until exit.
[[nodiscard]] std::expected<const CurlApi*, std::string> load_curl_api();

// Starts load_curl_api on a background thread unless it has started already; returns at once.
void start_loading_curl_api();
// Starts the background load if needed and waits for it to end: true then, and load_curl_api
// answers at once. False as soon as `stop` is requested while the load still runs; the load
// goes on and is joined as usual. When no background thread could be started it returns true
// at once and the caller's load_curl_api does the work (and cannot be interrupted).
[[nodiscard]] bool wait_for_curl_api(std::stop_token stop);
// Runs `then` at once, or, while the load runs, on the loading thread as soon as it has ended.
// While the library is being mapped, starting a thread waits for the dynamic loader (the C
// library sets up the new thread's thread-local storage under the loader's lock), so a thread
// that must never wait starts its threads through this.
void after_curl_api_load(std::function<void()> then);
// Waits for a loading started above to end. Call it before the process starts to exit: exit
// handlers that run while another thread is inside dlopen or the TLS library's set-up crash.
// Safe from any thread but the loader; returns at once once the load has been waited for.
void finish_loading_curl_api();

// Tests only: `hook` runs on the thread that loads, before the library is touched, so a test
// can hold the load for as long as it needs. Set it before anything starts the load.
void set_curl_load_hook_for_testing(std::function<void()> hook);

}  // namespace kavro::llm
