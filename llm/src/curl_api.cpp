#include "curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kavro::llm {
namespace {

template <typename F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string("libcurl has no ") + name;
  return slot != nullptr;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl_api() {
  static CurlApi api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* text = ::dlerror();
      error = text != nullptr ? text : "cannot load libcurl.so.4";
      return;
    }
    resolve(lib, "curl_global_init", api.global_init, error);
    resolve(lib, "curl_easy_init", api.easy_init, error);
    resolve(lib, "curl_easy_setopt", api.easy_setopt, error);
    resolve(lib, "curl_easy_getinfo", api.easy_getinfo, error);
    resolve(lib, "curl_easy_cleanup", api.easy_cleanup, error);
    resolve(lib, "curl_easy_strerror", api.easy_strerror, error);
    resolve(lib, "curl_multi_init", api.multi_init, error);
    resolve(lib, "curl_multi_add_handle", api.multi_add_handle, error);
    resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, error);
    resolve(lib, "curl_multi_perform", api.multi_perform, error);
    resolve(lib, "curl_multi_poll", api.multi_poll, error);
    resolve(lib, "curl_multi_wakeup", api.multi_wakeup, error);
    resolve(lib, "curl_multi_info_read", api.multi_info_read, error);
    resolve(lib, "curl_multi_cleanup", api.multi_cleanup, error);
    resolve(lib, "curl_multi_strerror", api.multi_strerror, error);
    resolve(lib, "curl_slist_append", api.slist_append, error);
    resolve(lib, "curl_slist_free_all", api.slist_free_all, error);
    // The library stays loaded for the rest of the process.
  });
  if (!error.empty()) return std::unexpected(error);
  return &api;
}

}  // namespace kavro::llm
