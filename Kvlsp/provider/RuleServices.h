#pragma once
// Small services of the connection rules: addresses and ports of socket addresses,
// the computer's own subnets, the program's name, and the search for the end of a
// program's first line across its sends.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

// A destination as the rules see it: an IPv4 socket address, or an IPv6 one. An IPv6
// address that holds an IPv4 one (::ffff:a.b.c.d) counts as that IPv4 address.
class CSockAddr {
 public:
  CSockAddr(const sockaddr_in& a);   // NOLINT(google-explicit-constructor): rules take either
  CSockAddr(const sockaddr_in6& a);  // NOLINT(google-explicit-constructor)
  // The address a program gave (AF_INET or AF_INET6, long enough); nothing otherwise.
  static std::optional<CSockAddr> From(const sockaddr* name, int namelen);

  bool IsV4() const { return v4_; }
  // Host byte order; the IPv4 address (0 for an IPv6 one).
  uint32_t Address() const { return v4_ ? address_ : 0; }
  uint16_t Port() const { return port_; }
  const in6_addr& Address6() const { return address6_; }
  // The address as an IPv4 socket address (an IPv6 one gives 0.0.0.0 and the port).
  sockaddr_in V4() const;

 private:
  bool v4_ = true;
  uint32_t address_ = 0;
  in6_addr address6_{};
  uint16_t port_ = 0;
};

// Host byte order.
uint16_t PortOf(const sockaddr_in& addr);
uint32_t AddressOf(const sockaddr_in& addr);
inline uint16_t PortOf(const CSockAddr& addr) { return addr.Port(); }
// "a.b.c.d" of a host-order address, and with ":port" ("[v6]:port" for IPv6).
std::string DottedAddress(uint32_t hostOrder);
std::string AddressText(const sockaddr_in& addr);
std::string AddressText(const CSockAddr& addr);
// The address alone: dotted IPv4, or IPv6 text.
std::string HostText(const CSockAddr& addr);
bool IsLoopback(uint32_t hostOrder);
// 127.0.0.1, or ::1.
bool IsLoopback(const CSockAddr& addr);
// True when the address shares (under the host-order mask) the network of one of the
// computer's IPv4 interfaces. The interface list is read at most once a second.
bool IsOnLocalSubnet(uint32_t hostOrder, uint32_t mask);
// IPv4: as above. IPv6: a link-local address, or one that shares the prefix (as its
// netmask gives it) of an address of one of the computer's interfaces other than
// loopback.
bool IsOnLocalSubnet(const CSockAddr& addr, uint32_t mask);
// "stream", "datagramm", "raw", "unknown"; empty when the type cannot be read.
std::string SocketTypeName(SOCKET s);
std::string LocalAddressText(SOCKET s);
// The host program's file name (without folder), read once.
const std::string& ProgramFileName();
// The name as the proxy takes it: every byte up to 0x20 and 0x7F becomes '_', at most
// 260 bytes.
std::string PreambleProgramName(std::string_view name);
// Program names compared without case and without a trailing ".exe".
bool SameProgram(std::string_view a, std::string_view b);
// The buffers' bytes as one text, at most `total` bytes.
std::string JoinBuffers(const WSABUF* buffers, DWORD count, size_t total);

// Finds the point right behind the first line's CR LF, the leading CRs, LFs, TABs and
// blanks not counting as the line's start, over data that arrives in pieces.
class CFirstLineScanner {
 public:
  static constexpr size_t kMaxScan = 8192;
  // Reads the next piece: the offset in it right behind the line end, or npos. Once
  // found (or given up after kMaxScan bytes) every later piece gives npos.
  size_t Feed(std::string_view piece);
  bool Finished() const { return done_; }

 private:
  size_t scanned_ = 0;
  bool started_ = false;
  bool lastCr_ = false;
  bool done_ = false;
};

}  // namespace kvlsp
