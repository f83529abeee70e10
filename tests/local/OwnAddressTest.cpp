// Which hosts name the proxy itself: loopback names and addresses, the machine's own
// name and interface addresses, each only with one of the proxy's own ports.
#include "local/OwnAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <string>

namespace {

// A non-loopback IPv4 address of this machine ("" when it has none).
std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

TEST(OwnAddress, NamesTheProxyOnlyByThisMachineAndItsPorts) {
  OwnAddress own({6198, 26199});
  struct Case {
    std::string host;
    int port;
    bool own;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", 6198, true},
      {"127.0.0.1", 26199, true},
      {"127.0.0.1", 80, false},
      {"127.3.2.1", 6198, true},
      {"localhost", 6198, true},
      {"LocalHost.", 6198, true},
      {"www.localhost", 6198, true},
      {"[::1]", 6198, true},
      {"[::ffff:127.0.0.1]", 6198, true},
      {"0.0.0.0", 6198, true},
      {"[::]", 6198, true},
      {"example.com", 6198, false},
      {"localhost.example.com", 6198, false},
      {"128.0.0.1", 6198, false},
      {"[2001:db8::1]", 6198, false},
      {"", 6198, false},
      {"[::1", 6198, false},
  };
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    cases.push_back({name, 6198, true});
    cases.push_back({name, 8080, false});
  }
  if (const std::string a = InterfaceAddress(); !a.empty()) cases.push_back({a, 26199, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(own.Names(c.host, c.port), c.own);
  }
}
