/*
 * Keeps a fixed table of recently resolved addresses, each with the host name the program asked
 * for. The exported getaddrinfo and gethostbyname wrappers call libc's own functions through
 * Libc(), then record every returned address under a copy of the requested name. Remember renames
 * the entry that already holds an address, or else takes the next slot of a ring of kEntries
 * slots. NameOf copies the name back for a socket address, whatever its port. All table access
 * holds one mutex, which fork handlers take around a fork, so the child never starts with it held
 * by a vanished thread.
 */
#include "NameLookups.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>

#include "LibcCalls.h"

#ifndef KVWS2_API
#define KVWS2_API extern "C" __attribute__((visibility("default")))
#endif

namespace kvws2 {
namespace {

// A family of 0 marks an unused slot, and AF_INET and AF_INET6 are nonzero, so an unused slot
// never matches a lookup; address holds 4 or 16 significant bytes.
struct Entry {
  int family;  // 0: empty
  unsigned char address[16];
  char name[NameLookups::kMaxName + 1];
};

Entry gNameEntries[NameLookups::kEntries];
// Advances modulo kEntries, so the 65th new address reuses slot 0 whether or not that slot was
// renamed since.
int gNextName = 0;  // the slot the next new address takes
pthread_mutex_t gNamesLock = PTHREAD_MUTEX_INITIALIZER;

// A fork waits until no thread is inside the table; the child, a copy of the thread
// that forked, releases the lock it took.
void LockNamesForFork() { pthread_mutex_lock(&gNamesLock); }
void UnlockNamesAfterFork() { pthread_mutex_unlock(&gNamesLock); }
// Runs when the library is loaded: prepare takes the lock, and both parent and child release it
// after the fork.
__attribute__((constructor)) void WatchForksForNames() {
  pthread_atfork(LockNamesForFork, UnlockNamesAfterFork, UnlockNamesAfterFork);
}

// The byte count compared and stored per family; 0 makes Remember skip any other family.
size_t AddressSize(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

// The family and bytes of a socket address; an IPv4 address mapped into IPv6 is the
// IPv4 address. False for other families.
bool AddressOf(const sockaddr* a, socklen_t length, int& family, const unsigned char*& bytes) {
  if (a == nullptr) return false;
  // The length check guarantees the whole structure is present before its address field is read.
  if (a->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    family = AF_INET;
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
    return true;
  }
  if (a->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    family = IN6_IS_ADDR_V4MAPPED(&six) ? AF_INET : AF_INET6;
    bytes = reinterpret_cast<const unsigned char*>(&six) + (family == AF_INET ? 12 : 0);
    return true;
  }
  return false;
}

// The name as the program gave it, copied before the lookup runs (a name may point into
// the results of an earlier lookup, which the next one overwrites); empty when too long.
class NameCopy {
 public:
  explicit NameCopy(const char* name) {
    // Bounded to kMaxName + 1, so a 300-byte name stops at 256, exceeds kMaxName and leaves text_
    // empty; a null name also gives the empty string.
    const size_t n = name == nullptr ? 0 : strnlen(name, NameLookups::kMaxName + 1);
    if (n > NameLookups::kMaxName) return;
    memcpy(text_, name, n);
    text_[n] = '\0';
  }
  const char* get() const { return text_; }

 private:
  char text_[NameLookups::kMaxName + 1] = "";
};

// Each address in the null-terminated h_addr_list is h_addrtype's size, which is what Remember
// copies.
void RememberAll(const hostent* h, const char* name) {
  if (h == nullptr || h->h_addr_list == nullptr) return;
  for (char* const* a = h->h_addr_list; *a != nullptr; ++a) NameLookups::Remember(h->h_addrtype, *a, name);
}

}  // namespace

void NameLookups::Remember(const sockaddr* address, socklen_t length, const char* name) {
  int family = 0;
  const unsigned char* bytes = nullptr;
  if (AddressOf(address, length, family, bytes)) Remember(family, bytes, name);
}

void NameLookups::Remember(int family, const void* address, const char* name) {
  const size_t size = AddressSize(family);
  if (size == 0 || address == nullptr || name == nullptr) return;
  const size_t n = strnlen(name, kMaxName + 1);
  // An empty name (including the one NameCopy leaves for a name too long) is never stored.
  if (n == 0 || n > kMaxName) return;
  pthread_mutex_lock(&gNamesLock);
  Entry* slot = nullptr;
  // Only a miss inserts, so at most one entry can match and keeping the last match loses nothing.
  for (Entry& e : gNameEntries) {
    if (e.family == family && memcmp(e.address, address, size) == 0) slot = &e;
  }
  if (slot == nullptr) {
    slot = &gNameEntries[gNextName];
    gNextName = (gNextName + 1) % kEntries;
    slot->family = family;
    memcpy(slot->address, address, size);
  }
  // An existing slot gets the new name too, so when two names resolve to one address the newest
  // lookup wins.
  memcpy(slot->name, name, n);
  slot->name[n] = '\0';
  pthread_mutex_unlock(&gNamesLock);
}

bool NameLookups::NameOf(const sockaddr* address, socklen_t length, char* name, size_t size) {
  int family = 0;
  const unsigned char* bytes = nullptr;
  if (name == nullptr || size == 0 || !AddressOf(address, length, family, bytes)) return false;
  bool found = false;
  pthread_mutex_lock(&gNamesLock);
  for (const Entry& e : gNameEntries) {
    // Only the address bytes are compared, which is why the port plays no part.
    if (e.family != family || memcmp(e.address, bytes, AddressSize(family)) != 0) continue;
    const size_t n = strnlen(e.name, sizeof e.name);
    // With size 8 and a stored "example.org" (11 bytes), take is 7, and name becomes "example".
    const size_t take = n < size - 1 ? n : size - 1;
    memcpy(name, e.name, take);
    name[take] = '\0';
    found = true;
    break;
  }
  pthread_mutex_unlock(&gNamesLock);
  return found;
}

}  // namespace kvws2

using kvws2::Libc;
using kvws2::NameCopy;
using kvws2::NameLookups;

// Returns 1 or 0 rather than bool, to match Kvws2HostNameOfFn for callers that find it by name at
// run time.
KVWS2_API int Kvws2HostNameOf(const sockaddr* address, socklen_t length, char* name, size_t size) {
  return NameLookups::NameOf(address, length, name, size) ? 1 : 0;
}

// --- the program's name lookups: libc's answer, remembered ---

KVWS2_API int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  // When libc's symbol could not be found, fails the way a system error does: EAI_SYSTEM with
  // errno set.
  if (Libc().getaddrinfo == nullptr) {
    errno = ENOSYS;
    return EAI_SYSTEM;
  }
  const NameCopy name(node);
  const int rc = Libc().getaddrinfo(node, service, hints, res);
  // A lookup of a service with no node has no name to record, so nothing is stored.
  if (rc == 0 && node != nullptr && res != nullptr) {
    for (const addrinfo* a = *res; a != nullptr; a = a->ai_next) {
      if (a->ai_addr != nullptr) NameLookups::Remember(a->ai_addr, a->ai_addrlen, name.get());
    }
  }
  return rc;
}

KVWS2_API hostent* gethostbyname(const char* node) {
  if (Libc().gethostbyname == nullptr) {
    // The gethostbyname family reports failure through h_errno, not errno.
    h_errno = NO_RECOVERY;
    return nullptr;
  }
  const NameCopy name(node);
  hostent* h = Libc().gethostbyname(node);
  kvws2::RememberAll(h, name.get());
  return h;
}

KVWS2_API hostent* gethostbyname2(const char* node, int af) {
  if (Libc().gethostbyname2 == nullptr) {
    h_errno = NO_RECOVERY;
    return nullptr;
  }
  const NameCopy name(node);
  hostent* h = Libc().gethostbyname2(node, af);
  kvws2::RememberAll(h, name.get());
  return h;
}

KVWS2_API int gethostbyname_r(const char* node, hostent* ret, char* buf, size_t buflen, hostent** result,
                              int* h_errnop) {
  // The reentrant variants return their error number directly.
  if (Libc().gethostbyname_r == nullptr) return ENOSYS;
  const NameCopy name(node);
  const int rc = Libc().gethostbyname_r(node, ret, buf, buflen, result, h_errnop);
  // On success *result may still be null when no host was found; RememberAll ignores a null
  // hostent.
  if (rc == 0 && result != nullptr) kvws2::RememberAll(*result, name.get());
  return rc;
}

KVWS2_API int gethostbyname2_r(const char* node, int af, hostent* ret, char* buf, size_t buflen, hostent** result,
                               int* h_errnop) {
  if (Libc().gethostbyname2_r == nullptr) return ENOSYS;
  const NameCopy name(node);
  const int rc = Libc().gethostbyname2_r(node, af, ret, buf, buflen, result, h_errnop);
  if (rc == 0 && result != nullptr) kvws2::RememberAll(*result, name.get());
  return rc;
}
