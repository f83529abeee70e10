/*
 * Resolves host names through getaddrinfo and reports failures as Winsock error codes. LookupHost
 * and LookupHost6 share LookupFamily, which checks the name, uses the local host name for an empty
 * one, asks for one family, copies each address out and drops repeats.
 */
#include "platform/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <type_traits>

#include "platform/WinsockErrors.h"

namespace kv::net {
namespace {

std::error_code ErrorFromGai(int rc) {
  switch (rc) {
    case EAI_NONAME: return MakeWinsockError(WSAHOST_NOT_FOUND);
#ifdef EAI_NODATA
    case EAI_NODATA: return MakeWinsockError(WSANO_DATA);
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return MakeWinsockError(WSANO_DATA);
#endif
    case EAI_AGAIN: return MakeWinsockError(WSATRY_AGAIN);
    case EAI_FAIL: return MakeWinsockError(WSANO_RECOVERY);
    case EAI_MEMORY: return MakeWinsockError(WSAENOBUFS);
    case EAI_SYSTEM: return LastSocketError();
  }
  // Any other getaddrinfo code counts as a lasting failure.
  return MakeWinsockError(WSANO_RECOVERY);
}

}  // namespace

Result<std::string> LocalHostName() {
  char name[kMaxHostNameLength + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
  // gethostname cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return LastSocketError();
  return std::string(name);
}

namespace {

// getaddrinfo for one family: each address once, in the resolver's order.
template <class Address>
Result<std::vector<Address>> LookupFamily(std::string_view name, int family) {
  // An embedded NUL would silently end the name early in host.c_str().
  if (name.size() > kMaxHostNameLength || name.find('\0') != std::string_view::npos) {
    return MakeWinsockError(WSAEINVAL);
  }
  std::string host(name);
  if (host.empty()) {
    auto own = LocalHostName();
    if (!own) return own.error();
    host = std::move(*own);
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing one socket type stops the resolver from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return ErrorFromGai(rc);
  std::vector<Address> out;
  for (addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family != family || i->ai_addr == nullptr) continue;
    Address a{};
    if constexpr (std::is_same_v<Address, uint32_t>) {
      sockaddr_in sa{};
      // The address is copied into a local sockaddr instead of being read through a cast pointer.
      std::copy_n(reinterpret_cast<const unsigned char*>(i->ai_addr), sizeof sa,
                  reinterpret_cast<unsigned char*>(&sa));
      a = ntohl(sa.sin_addr.s_addr);
    } else {
      sockaddr_in6 sa{};
      std::copy_n(reinterpret_cast<const unsigned char*>(i->ai_addr), sizeof sa,
                  reinterpret_cast<unsigned char*>(&sa));
      std::copy(std::begin(sa.sin6_addr.s6_addr), std::end(sa.sin6_addr.s6_addr), a.begin());
    }
    // Keeps first-seen order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return MakeWinsockError(WSANO_DATA);
  return out;
}

}  // namespace

Result<std::vector<uint32_t>> LookupHost(std::string_view name) { return LookupFamily<uint32_t>(name, AF_INET); }

Result<std::vector<Address6>> LookupHost6(std::string_view name) { return LookupFamily<Address6>(name, AF_INET6); }

}  // namespace kv::net
