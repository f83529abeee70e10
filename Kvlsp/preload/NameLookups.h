#pragma once
// The host names a program looked up, by the addresses they gave it. libkvws2.so wraps
// the program's name lookups (getaddrinfo and the gethostbyname family) and keeps, for
// the last addresses looked up, the name the program asked for, so that the product
// names a server as the program named it: never by the reverse lookup of its address,
// which whoever owns the address chooses. The table is the process's own, fixed in size
// (the newest lookups make room), and needs nothing but libc.
#include <sys/socket.h>

#include <cstddef>

namespace kvws2 {

class NameLookups {
 public:
  static constexpr int kEntries = 64;
  static constexpr size_t kMaxName = 255;  // the longest host name DNS carries

  // Remembers `name` for the address (IPv4 or IPv6; others are ignored). A name longer
  // than kMaxName is not kept.
  static void Remember(const sockaddr* address, socklen_t length, const char* name);
  static void Remember(int family, const void* address, const char* name);
  // The name last looked up for the address (its port aside): true and the name, cut to
  // `size` - 1 bytes, in `name`; false when the program looked none up.
  static bool NameOf(const sockaddr* address, socklen_t length, char* name, size_t size);
};

}  // namespace kvws2

// Exported by libkvws2.so for the provider, which looks it up at run time by this name
// (a provider loaded without the preload finds none): NameLookups::NameOf, 1 when found.
inline constexpr const char* kKvws2HostNameOfEntry = "Kvws2HostNameOf";
using Kvws2HostNameOfFn = int (*)(const sockaddr* address, socklen_t length, char* name, size_t size);
