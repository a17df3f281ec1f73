// Proxy variables would send a client's requests for the loopback test server elsewhere: a
// test that talks to one holds a NoProxy, which unsets them for its lifetime.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testsupport {

class NoProxy {
 public:
  // Every variable that decides whether and where a request goes through a proxy.
  static constexpr const char* kVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};

  NoProxy() {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // What a test set meanwhile goes too; what was there before comes back.
  ~NoProxy() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  NoProxy(const NoProxy&) = delete;
  NoProxy& operator=(const NoProxy&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace kavro::testsupport
