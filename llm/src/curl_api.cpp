#include "curl_api.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/support/scope_exit.hpp"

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
  std::mutex mutex;
  // Signalled once `finished` is set; requests that wait for the load listen to their stop too.
  std::condition_variable_any changed;
  bool started = false;  // a thread owns the load: the loader, or a request when none exists
  bool finished = false;
  std::function<void()> hook;  // set by tests only
  // Run by the thread that loads once `finished` is set (see after_curl_api_load).
  std::vector<std::function<void()>> after_load;
  // Written only by the thread that loads, before `finished`; read only after it.
  CurlApi api{};
  std::string error;
};

LoadState& state() {
  static auto* s = new LoadState();
  return *s;
}

void load_library(LoadState& s) {
  // Lazy binding: every function kavro calls is looked up below, so a missing one still fails
  // here; binding all of the dependency tree's calls up front would cost a millisecond or more
  // on the way to the first request.
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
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

// Runs on the thread that owns the load (`started` was set for it).
void load(LoadState& s) {
  std::function<void()> hook;
  {
    const std::lock_guard lock(s.mutex);
    hook = s.hook;
  }
  if (hook) hook();
  load_library(s);
  std::vector<std::function<void()>> after_load;
  {
    const std::lock_guard lock(s.mutex);
    s.finished = true;
    after_load = std::move(s.after_load);
  }
  s.changed.notify_all();
  for (auto& then : after_load) then();
}

// The loader is joined before the process ends (finish_loading_curl_api): exiting while another
// thread is inside dlopen or the TLS library's initialisation would run their exit handlers
// against half-built state. A static destructor alone is too late for that: the TLS library
// registers its own exit handler while loading, after this object, so it would run first.
// Any thread may join, so the handle is guarded.
struct LoaderThread {
  std::mutex mutex;
  pthread_t thread{};
  bool joinable = false;

  void join() {
    const std::lock_guard lock(mutex);
    if (joinable) ::pthread_join(thread, nullptr);
    joinable = false;
  }
  ~LoaderThread() { join(); }
};

LoaderThread& loader_thread() {
  static LoaderThread loader;
  return loader;
}

struct LoaderStart {
  cpu_set_t allowed;
  bool narrowed = false;
};

void* loader_main(void* arg) {
  const std::unique_ptr<LoaderStart> start(static_cast<LoaderStart*>(arg));
  if (start->narrowed) {
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof start->allowed, &start->allowed);
  }
  load(state());
  return nullptr;
}

// Some kernels (seen on virtual machines) queue a new thread behind its creator on the same
// CPU until the next balancing tick, which delays the load by milliseconds while the creator
// reads the configuration and opens the store. The thread is therefore created on the other
// CPUs the process may use, and widens back to all of them once it runs.
bool spawn_loader(LoaderThread& loader) {
  const std::lock_guard lock(loader.mutex);
  auto start = std::make_unique<LoaderStart>();
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  const support::ScopeExit destroy_attr([&attr] { ::pthread_attr_destroy(&attr); });
  if (::sched_getaffinity(0, sizeof start->allowed, &start->allowed) == 0) {
    cpu_set_t others = start->allowed;
    const int here = ::sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &others);
    start->narrowed =
        CPU_COUNT(&others) > 0 && ::pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0;
  }
  // The load is the loader's from here on, so a request never starts a second one while the
  // new thread waits to be scheduled.
  LoadState& s = state();
  {
    const std::lock_guard state_lock(s.mutex);
    if (s.started) return false;
    s.started = true;
  }
  int rc = ::pthread_create(&loader.thread, &attr, loader_main, start.get());
  if (rc != 0 && start->narrowed) {
    // The other CPUs may have gone offline since; any CPU will do.
    start->narrowed = false;
    rc = ::pthread_create(&loader.thread, nullptr, loader_main, start.get());
  }
  if (rc != 0) {
    {
      const std::lock_guard state_lock(s.mutex);
      s.started = false;
    }
    return false;
  }
  (void)start.release();
  loader.joinable = true;
  return true;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl_api() {
  LoadState& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.started) {
    s.started = true;
    lock.unlock();
    load(s);
    lock.lock();
  }
  s.changed.wait(lock, [&s] { return s.finished; });
  if (!s.error.empty()) return std::unexpected(s.error);
  return &s.api;
}

bool wait_for_curl_api(std::stop_token stop) {
  start_loading_curl_api();
  LoadState& s = state();
  std::unique_lock lock(s.mutex);
  // Nobody loads it (no thread could be started): the caller's load_curl_api will.
  if (!s.started) return true;
  return s.changed.wait(lock, stop, [&s] { return s.finished; });
}

void after_curl_api_load(std::function<void()> then) {
  LoadState& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (s.started && !s.finished) {
      s.after_load.push_back(std::move(then));
      return;
    }
  }
  then();
}

void set_curl_load_hook_for_testing(std::function<void()> hook) {
  LoadState& s = state();
  const std::lock_guard lock(s.mutex);
  s.hook = std::move(hook);
}

void start_loading_curl_api() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Without a thread to spare, the first request loads the library itself.
    (void)spawn_loader(loader_thread());
  });
}

void finish_loading_curl_api() { loader_thread().join(); }

}  // namespace kavro::llm
