#pragma once
// Shared pieces of the provider tests: the usual catalog, a started provider (the
// library, or the provider's code linked into the test), loopback peers.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"
#include "harness/WinsockHarness.h"

namespace kvlsp_test {

inline std::string ProviderLib() { return LibPath("libKvlsp.so"); }
inline std::string BaseLib() { return TestLibPath("libkvlsp_testbase.so"); }

// Base TCP and UDP entries, the provider's layered entry and its TCP chain.
inline std::vector<Entry> StandardCatalog(const std::string& basePath = BaseLib()) {
  return {BaseEntry(kBaseTcpId, SOCK_STREAM, basePath), BaseEntry(kBaseUdpId, SOCK_DGRAM, basePath),
          LayeredEntry(kOwnId, kOwnGuid, ProviderLib()),
          ChainEntry(kChainId, kChainGuid, {kOwnId, kBaseTcpId}, ProviderLib())};
}

// The recording base provider's controls (the library the provider loaded). Each test
// starts with an empty record: calls of earlier tests in the same process do not count.
struct TestBase {
  TestBase() {
    lib = dlopen(BaseLib().c_str(), RTLD_NOW | RTLD_LOCAL);
    log = reinterpret_cast<const char* (*)()>(dlsym(lib, "testbase_log"));
    clear = reinterpret_cast<void (*)()>(dlsym(lib, "testbase_clear"));
    set = reinterpret_cast<void (*)(const char*, int)>(dlsym(lib, "testbase_set"));
    notify = reinterpret_cast<int (*)(SOCKET, long)>(dlsym(lib, "testbase_notify"));
    clear();
  }
  ~TestBase() {
    clear();
    dlclose(lib);
  }
  TestBase(const TestBase&) = delete;
  TestBase& operator=(const TestBase&) = delete;
  std::string Log() { return log(); }
  size_t Count(const std::string& prefix) {
    std::string text = Log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size()) {
      if (at == 0 || text[at - 1] == '\n') ++n;
    }
    return n;
  }
  // Lines equal to `line` ("close 5" is not "close 50").
  size_t CountLines(const std::string& line) { return Count(line + "\n"); }
  void* lib = nullptr;
  const char* (*log)() = nullptr;
  void (*clear)() = nullptr;
  void (*set)(const char*, int) = nullptr;
  int (*notify)(SOCKET, long) = nullptr;
};

// A listening loopback socket of the test itself (not through the provider).
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { ::close(fd); }
  int Accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr); }
  int fd = -1;
  sockaddr_in addr{};
};

}  // namespace kvlsp_test
