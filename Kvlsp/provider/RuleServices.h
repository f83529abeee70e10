#pragma once
// Small services of the connection rules: addresses and ports of socket addresses,
// the computer's own subnets, the program's name, and the search for the end of a
// program's first line across its sends.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

// Host byte order.
uint16_t PortOf(const sockaddr_in& addr);
uint32_t AddressOf(const sockaddr_in& addr);
// "a.b.c.d" of a host-order address, and with ":port".
std::string DottedAddress(uint32_t hostOrder);
std::string AddressText(const sockaddr_in& addr);
bool IsLoopback(uint32_t hostOrder);
// True when the address shares (under the host-order mask) the network of one of the
// computer's IPv4 interfaces. The interface list is read at most once a second.
bool IsOnLocalSubnet(uint32_t hostOrder, uint32_t mask);
// "stream", "datagramm", "raw", "unknown"; empty when the type cannot be read.
std::string SocketTypeName(SOCKET s);
std::string LocalAddressText(SOCKET s);
// The host program's file name (without folder).
std::string ProgramFileName();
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
