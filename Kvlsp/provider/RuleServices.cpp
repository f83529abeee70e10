/*
 * Converts socket addresses to host-order values and text, tests destinations against the
 * computer's own interfaces, and finds the end of a program's first line across its sends.
 * CSockAddr::From copies a caller's address into a CSockAddr only when namelen covers the whole
 * structure, and the text and loopback helpers read its accessors. Both IsOnLocalSubnet overloads
 * share one process-wide interface cache, refreshed under its mutex when a second old, and run
 * their test while that mutex is held. ProgramFileName keeps its answer for the process, and a
 * CFirstLineScanner keeps state between Feed calls, so one scanner serves one stream.
 */
#include "RuleServices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/StringHelpers.h"

namespace kvlsp {

uint16_t PortOf(const sockaddr_in& addr) { return ntohs(addr.sin_port); }
uint32_t AddressOf(const sockaddr_in& addr) { return ntohl(addr.sin_addr.s_addr); }

CSockAddr::CSockAddr(const sockaddr_in& a) : address_(ntohl(a.sin_addr.s_addr)), port_(ntohs(a.sin_port)) {}

CSockAddr::CSockAddr(const sockaddr_in6& a) : port_(ntohs(a.sin6_port)) {
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    uint32_t v = 0;
    std::memcpy(&v, a.sin6_addr.s6_addr + 12, sizeof v);
    address_ = ntohl(v);
  } else {
    // v4_ starts true, so only an unmapped IPv6 address clears it; address_ stays 0.
    v4_ = false;
    address6_ = a.sin6_addr;
  }
}

std::optional<CSockAddr> CSockAddr::From(const sockaddr* name, int namelen) {
  if (name == nullptr) return std::nullopt;
  // The length test comes before the copy, so memcpy never reads past what the caller declared; a
  // shorter namelen, or another family, gives nullopt.
  if (name->sa_family == AF_INET && namelen >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    std::memcpy(&a, name, sizeof a);
    return CSockAddr(a);
  }
  if (name->sa_family == AF_INET6 && namelen >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a{};
    std::memcpy(&a, name, sizeof a);
    return CSockAddr(a);
  }
  return std::nullopt;
}

sockaddr_in CSockAddr::V4() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(Address());
  return a;
}

std::string DottedAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::string AddressText(const sockaddr_in& addr) {
  return DottedAddress(AddressOf(addr)) + ":" + std::to_string(PortOf(addr));
}

std::string HostText(const CSockAddr& addr) {
  if (addr.IsV4()) return DottedAddress(addr.Address());
  // The zeroed buffer gives empty text if inet_ntop fails.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &addr.Address6(), text, sizeof text);
  return text;
}

std::string AddressText(const CSockAddr& addr) {
  if (addr.IsV4()) return HostText(addr) + ":" + std::to_string(addr.Port());
  // The brackets keep the IPv6 colons apart from the port: "[::1]:443".
  return "[" + HostText(addr) + "]:" + std::to_string(addr.Port());
}

bool IsLoopback(uint32_t hostOrder) { return hostOrder == INADDR_LOOPBACK; }

bool IsLoopback(const CSockAddr& addr) {
  return addr.IsV4() ? IsLoopback(addr.Address()) : IN6_IS_ADDR_LOOPBACK(&addr.Address6());
}

namespace {

struct Prefix6 {
  in6_addr address;
  in6_addr mask;
};

struct InterfaceCache {
  std::mutex lock;
  std::chrono::steady_clock::time_point readAt{};
  bool read = false;
  std::vector<uint32_t> addresses;  // host order
  std::vector<Prefix6> prefixes6;   // of interfaces other than loopback
};

InterfaceCache& Cache() {
  // Never destroyed, so callers during process exit still find it.
  static auto* cache = new InterfaceCache();
  return *cache;
}

// The interface list, read again when it is a second old; `use` runs under the lock.
template <typename Use>
bool WithInterfaces(Use&& use) {
  InterfaceCache& c = Cache();
  std::lock_guard<std::mutex> l(c.lock);
  const auto now = std::chrono::steady_clock::now();
  // The first call always reads; later ones read again only after a second. A failed getifaddrs
  // leaves both lists empty yet marks them read, so for that second every subnet test is false.
  if (!c.read || now - c.readAt >= std::chrono::seconds(1)) {
    c.addresses.clear();
    c.prefixes6.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Some interfaces have no address; they are skipped.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          c.addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6 && i->ifa_netmask != nullptr &&
                   (i->ifa_flags & IFF_LOOPBACK) == 0) {
          c.prefixes6.push_back({reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                                 reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr});
        }
      }
      freeifaddrs(list);
    }
    c.read = true;
    c.readAt = now;
  }
  // `use` runs under the mutex, which is not recursive, so it must not call WithInterfaces again.
  return use(c);
}

}  // namespace

bool IsOnLocalSubnet(uint32_t hostOrder, uint32_t mask) {
  return WithInterfaces([&](const InterfaceCache& c) {
    for (uint32_t a : c.addresses) {
      if ((a & mask) == (hostOrder & mask)) return true;
    }
    return false;
  });
}

bool IsOnLocalSubnet(const CSockAddr& addr, uint32_t mask) {
  if (addr.IsV4()) return IsOnLocalSubnet(addr.Address(), mask);
  const in6_addr& a = addr.Address6();
  // Link-local addresses count as local without reading the interface list.
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  return WithInterfaces([&](const InterfaceCache& c) {
    for (const auto& p : c.prefixes6) {
      bool same = true;
      // Byte by byte under the interface's netmask; the first differing byte stops the prefix.
      for (size_t i = 0; i < 16 && same; ++i) same = (a.s6_addr[i] & p.mask.s6_addr[i]) == (p.address.s6_addr[i] & p.mask.s6_addr[i]);
      if (same) return true;
    }
    return false;
  });
}

std::string SocketTypeName(SOCKET s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len) != 0) return {};
  switch (type) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "datagramm";
    case SOCK_RAW: return "raw";
    default: return "unknown";
  }
}

std::string LocalAddressText(SOCKET s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Empty when getsockname fails or the family is neither AF_INET nor AF_INET6.
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  auto local = CSockAddr::From(reinterpret_cast<const sockaddr*>(&a), static_cast<int>(len));
  return local ? AddressText(*local) : std::string();
}

const std::string& ProgramFileName() {
  // A process's program does not change (exec starts the provider afresh).
  static const std::string name = [] {
    try {
      // The static's initializer runs once even with several threads; an exception leaves the name
      // empty for the life of the process.
      return CFilePath::GetHostFileName();
    } catch (...) {
      return std::string();
    }
  }();
  return name;
}

std::string PreambleProgramName(std::string_view name) {
  // substr clamps, so a shorter name keeps its length.
  std::string out(name.substr(0, 260));
  for (char& c : out) {
    // The unsigned cast keeps bytes above 0x7F (such as UTF-8) unchanged; as signed char they
    // would be negative and turn into '_'.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

namespace {
std::string_view WithoutExe(std::string_view n) {
  // The suffix test ignores case, so "Tool.EXE" and "tool" are the same program.
  if (n.size() >= 4 && EqualNoCase(n.substr(n.size() - 4), ".exe")) n.remove_suffix(4);
  return n;
}
}  // namespace

bool SameProgram(std::string_view a, std::string_view b) { return EqualNoCase(WithoutExe(a), WithoutExe(b)); }

std::string JoinBuffers(const WSABUF* buffers, DWORD count, size_t total) {
  std::string out;
  // Buffers of 5 and 10 bytes with total 8 give all 5 of the first and 3 of the second; a null
  // buffer is skipped.
  for (DWORD i = 0; i < count && out.size() < total; ++i) {
    if (buffers[i].buf == nullptr) continue;
    out.append(buffers[i].buf, std::min<size_t>(buffers[i].len, total - out.size()));
  }
  return out;
}

size_t CFirstLineScanner::Feed(std::string_view piece) {
  if (done_) return std::string_view::npos;
  for (size_t i = 0; i < piece.size(); ++i) {
    // Every byte counts, leading blanks too; the byte past kMaxScan gives up for good.
    if (++scanned_ > kMaxScan) {
      done_ = true;
      return std::string_view::npos;
    }
    const char c = piece[i];
    if (!started_) {
      // Leading blanks and line ends are skipped, so an early CR LF does not end the first line.
      if (c == '\r' || c == '\n' || c == '\t' || c == ' ') continue;
      started_ = true;
    }
    // Only CR followed at once by LF ends the line; lastCr_ lasts across pieces, so a CR ending
    // one piece and LF starting the next gives offset 1 in the next.
    if (lastCr_ && c == '\n') {
      done_ = true;
      return i + 1;
    }
    lastCr_ = c == '\r';
  }
  return std::string_view::npos;
}

}  // namespace kvlsp
