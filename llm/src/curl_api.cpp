#include "curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <thread>

namespace kavro::llm {
namespace {

template <typename F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string("libcurl has no ") + name;
  return slot != nullptr;
}

// Never destroyed: the loader thread may still be writing it while exit runs the destructors
// of other statics, and the table must stay valid for transfers until the very end.
struct LoadState {
  std::once_flag once;
  CurlApi api{};
  std::string error;
};

LoadState& state() {
  static auto* s = new LoadState();
  return *s;
}

void load(LoadState& s) {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* text = ::dlerror();
    s.error = text != nullptr ? text : "cannot load libcurl.so.4";
    return;
  }
  CurlApi& api = s.api;
  resolve(lib, "curl_global_init", api.global_init, s.error);
  resolve(lib, "curl_easy_init", api.easy_init, s.error);
  resolve(lib, "curl_easy_setopt", api.easy_setopt, s.error);
  resolve(lib, "curl_easy_getinfo", api.easy_getinfo, s.error);
  resolve(lib, "curl_easy_cleanup", api.easy_cleanup, s.error);
  resolve(lib, "curl_easy_strerror", api.easy_strerror, s.error);
  resolve(lib, "curl_multi_init", api.multi_init, s.error);
  resolve(lib, "curl_multi_add_handle", api.multi_add_handle, s.error);
  resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, s.error);
  resolve(lib, "curl_multi_perform", api.multi_perform, s.error);
  resolve(lib, "curl_multi_poll", api.multi_poll, s.error);
  resolve(lib, "curl_multi_wakeup", api.multi_wakeup, s.error);
  resolve(lib, "curl_multi_info_read", api.multi_info_read, s.error);
  resolve(lib, "curl_multi_cleanup", api.multi_cleanup, s.error);
  resolve(lib, "curl_multi_strerror", api.multi_strerror, s.error);
  resolve(lib, "curl_slist_append", api.slist_append, s.error);
  resolve(lib, "curl_slist_free_all", api.slist_free_all, s.error);
  if (!s.error.empty()) return;
  // The library stays loaded for the rest of the process, initialised once.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    s.error = api.easy_strerror(code);
  }
}

// Joins the loader at exit: ending the process while another thread is inside dlopen or the
// TLS library's initialisation would run their exit handlers against half-built state.
struct LoaderThread {
  std::thread thread;
  ~LoaderThread() {
    if (thread.joinable()) thread.join();
  }
};

LoaderThread& loader_thread() {
  static LoaderThread loader;
  return loader;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl_api() {
  LoadState& s = state();
  std::call_once(s.once, [&s] { load(s); });
  if (!s.error.empty()) return std::unexpected(s.error);
  return &s.api;
}

void start_loading_curl_api() {
  static std::once_flag started;
  std::call_once(started, [] {
    LoaderThread& loader = loader_thread();
    try {
      loader.thread = std::thread([] { (void)load_curl_api(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first request loads the library itself.
    }
  });
}

void finish_loading_curl_api() {
  LoaderThread& loader = loader_thread();
  if (loader.thread.joinable()) loader.thread.join();
}

}  // namespace kavro::llm
