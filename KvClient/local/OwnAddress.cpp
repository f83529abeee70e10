/*
 * Decides whether a host and port lead back to this proxy. Bare normalises every host (brackets,
 * one trailing dot, lower case) before it is compared. Loopback names and addresses are recognised
 * without state. The machine's name is read once in the constructor, while its interface addresses
 * are read on demand and kept in v4_ and v6_. IsMachineHost reads them again on a miss, at most
 * once per kRefreshMs, so a new address is found soon without a system query on every request.
 */
#include "local/OwnAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "system/Strings.h"
#include "system/SystemClock.h"

namespace {

// The host without its brackets and one trailing dot of a name.
std::string Bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The size > 1 test keeps a lone "." unchanged.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return ToLowerAscii(host);
}

bool IsLoopback4(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127 || a.s_addr == 0; }

bool IsLoopback6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    // The IPv4 address is the last 4 of the 16 bytes.
    std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
    return IsLoopback4(v4);
  }
  return false;
}

}  // namespace

OwnAddress::OwnAddress(std::vector<uint16_t> ports) : ports_(std::move(ports)) {
  char name[256] = {};
  // Reading one byte fewer than the zero-filled array keeps the name terminated even when it is
  // truncated.
  if (::gethostname(name, sizeof name - 1) == 0) machine_name_ = Bare(name);
}

const std::string& OwnAddress::ViaName() {
  // One name per process, so that a request another instance sent on is not taken for
  // one of this instance's own.
  static const std::string name = [] {
    uint64_t r = 0;
    // When getrandom does not fill all 8 bytes, the value is derived from the process id instead.
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(::getpid()) * 2654435761u;
    char text[32];
    // Only the low 48 bits are kept, printed as 12 hex digits.
    std::snprintf(text, sizeof text, "kvproxy-%012llx", static_cast<unsigned long long>(r & 0xffffffffffffull));
    return std::string(text);
  }();
  return name;
}

bool OwnAddress::IsLoopbackHost(std::string_view host) {
  const std::string h = Bare(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "localhost.localdomain") return true;
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return IsLoopback4(v4);
  in6_addr v6;
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IsLoopback6(v6);
}

bool OwnAddress::IsLiteralOrLoopbackName(std::string_view host) {
  if (IsLoopbackHost(host)) return true;
  const std::string h = Bare(host);
  in_addr v4;
  in6_addr v6;
  // inet_aton also accepts the short numeric forms that inet_pton refuses.
  return inet_aton(h.c_str(), &v4) != 0 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

bool OwnAddress::IsLoopbackAddress(uint32_t address) { return IsLoopback4(in_addr{address}); }

bool OwnAddress::IsLoopbackAddress6(const std::array<uint8_t, 16>& address) {
  in6_addr a;
  std::memcpy(&a, address.data(), sizeof a);
  return IsLoopback6(a);
}

bool OwnAddress::Names(std::string_view host, int port) {
  // The port must be one of the proxy's own before the host is looked at.
  if (host.empty() || std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return false;
  return IsLoopbackHost(host) || IsMachineHost(host);
}

bool OwnAddress::IsMachineHost(std::string_view host) {
  const std::string h = Bare(host);
  if (!machine_name_.empty()) {
    // The machine's name, or its first label when the name is a full one.
    if (h == machine_name_ || h == machine_name_.substr(0, machine_name_.find('.'))) return true;
  }
  in_addr v4;
  in6_addr v6;
  const bool is_v4 = inet_pton(AF_INET, h.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && inet_pton(AF_INET6, h.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) return false;  // another name: the pool refuses it once resolved
  const auto listed = [&] {
    if (is_v4) return std::any_of(v4_.begin(), v4_.end(), [&](in_addr a) { return a.s_addr == v4.s_addr; });
    return std::any_of(v6_.begin(), v6_.end(), [&](const in6_addr& a) { return IN6_ARE_ADDR_EQUAL(&a, &v6); });
  };
  if (listed()) return true;
  const uint64_t now = TickMs();
  // Within kRefreshMs of the last read a miss stays a miss; the first miss always reads.
  if (read_ && now - read_at_ < kRefreshMs) return false;
  read_at_ = now;
  read_ = true;
  ReadInterfaces();
  return listed();
}

void OwnAddress::ReadInterfaces() {
  // The lists are cleared first, so a failing getifaddrs leaves them empty until the next refresh.
  v4_.clear();
  v6_.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      v4_.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      v6_.push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    }
  }
  ::freeifaddrs(list);
}
