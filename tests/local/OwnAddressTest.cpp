// Which hosts name the proxy itself: loopback names and addresses, the machine's own
// name and interface addresses, each only with one of the proxy's own ports.
#include "local/OwnAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <array>
#include <string>

namespace {

// A non-loopback IPv4 address of this machine ("" when it has none).
std::string InterfaceAddress() {
  // Walks the interface list and returns the first IPv4 address whose first octet is not 127. If
  // getifaddrs fails or no address qualifies, the string stays empty and the test skips that case.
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
  // The own ports are 6198 and 26199; any other port, such as 80 or 8080 below, makes even a
  // loopback host foreign.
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
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name keeps a
  // terminator even when truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    cases.push_back({name, 6198, true});
    cases.push_back({name, 8080, false});
  }
  // Added only when the machine has a non-loopback IPv4 address, and paired with the second own
  // port.
  if (const std::string a = InterfaceAddress(); !a.empty()) cases.push_back({a, 26199, true});
  for (const Case& c : cases) {
    // Tags each failure with host:port, since all cases share one loop.
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(own.Names(c.host, c.port), c.own);
  }
}

// What the pool lets lead to this computer: a loopback name or an address written in
// the request, never a name a name server answered for.
TEST(OwnAddress, TellsWrittenAddressesFromNamesAndLoopbackAnswers) {
  struct Case {
    const char* host;
    bool literal;
  } const names[] = {
      {"localhost", true},   {"LOCALHOST.", true},      {"a.localhost", true},   {"127.0.0.1", true},
      {"127.1", true},       {"2130706433", true},      {"0x7f.1", true},        {"[::1]", true},
      {"[::ffff:7f00:1]", true}, {"192.0.2.1", true},   {"rebind.test", false},  {"localhost.test", false},
      {"127.0.0.1.nip.test", false}, {"", false},       {"[::1", false},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(OwnAddress::IsLiteralOrLoopbackName(c.host), c.literal);
  }
  // inet_pton leaves the zeroed result untouched on text it cannot parse; the s_addr passed on
  // stays in network byte order.
  auto v4 = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  auto v6 = [](const char* text) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
  };
  for (const char* a : {"127.0.0.1", "127.255.255.254", "0.0.0.0"}) {
    EXPECT_TRUE(OwnAddress::IsLoopbackAddress(v4(a))) << a;
  }
  for (const char* a : {"128.0.0.1", "10.0.0.1", "126.255.255.255"}) {
    EXPECT_FALSE(OwnAddress::IsLoopbackAddress(v4(a))) << a;
  }
  for (const char* a : {"::1", "::", "::ffff:127.0.0.2", "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(OwnAddress::IsLoopbackAddress6(v6(a))) << a;
  }
  for (const char* a : {"2001:db8::1", "::ffff:192.0.2.1", "::2"}) {
    EXPECT_FALSE(OwnAddress::IsLoopbackAddress6(v6(a))) << a;
  }
}
