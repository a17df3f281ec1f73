// libcurl is loaded when the first HTTP client is built, not when kavro starts: linked
// directly, it and the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP, ...) cost most
// of the start-up time of every command, including the many that never send a request.
#pragma once

#include <curl/curl.h>

#include <expected>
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

// Loads the library and every entry point once (thread-safe); the loader's error text when
// the library or one of its functions cannot be found. The table lives until exit.
[[nodiscard]] std::expected<const CurlApi*, std::string> load_curl_api();

}  // namespace kavro::llm
