#include "platform/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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
  return MakeWinsockError(WSANO_RECOVERY);
}

}  // namespace

Result<std::string> LocalHostName() {
  char name[kMaxHostNameLength + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return LastSocketError();
  return std::string(name);
}

Result<std::vector<uint32_t>> LookupHost(std::string_view name) {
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
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return ErrorFromGai(rc);
  std::vector<uint32_t> out;
  for (addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET || i->ai_addr == nullptr) continue;
    sockaddr_in sa{};
    std::copy_n(reinterpret_cast<const unsigned char*>(i->ai_addr), sizeof sa,
                reinterpret_cast<unsigned char*>(&sa));
    uint32_t a = ntohl(sa.sin_addr.s_addr);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return MakeWinsockError(WSANO_DATA);
  return out;
}

}  // namespace kv::net
