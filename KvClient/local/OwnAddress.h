#pragma once
// Whether a request's host and port name this proxy: a loopback address or name
// ("localhost", 127.0.0.0/8, ::1, 0.0.0.0), this machine's own name, or one of its
// interface addresses, with one of the proxy's own ports. Such a request is answered by
// the proxy itself: sent on, it would come back to the proxy (an accelerator fetches it
// from the machine it runs on) and again, without end.
//
// Engine thread only.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class OwnAddress {
 public:
  // The interface addresses are read again on a miss, at most this often.
  static constexpr uint64_t kRefreshMs = 5000;

  explicit OwnAddress(std::vector<uint16_t> ports);

  // host as the request names it (a "[v6]" literal keeps its brackets), port as its
  // request line or Host field gives it.
  bool Names(std::string_view host, int port);
  // "localhost" (and names below it), 127.0.0.0/8, ::1, 0.0.0.0, :: and the IPv4-mapped
  // forms of the loopback addresses.
  static bool IsLoopbackHost(std::string_view host);
  // The host is a loopback name or an address written as numbers (any form the
  // resolver reads as one, such as "127.1" or "2130706433"): no name server chose
  // where it leads.
  static bool IsLiteralOrLoopbackName(std::string_view host);
  // 127.0.0.0/8 or 0.0.0.0 (network order); ::1, :: or the IPv4-mapped form of those.
  static bool IsLoopbackAddress(uint32_t address);
  static bool IsLoopbackAddress6(const std::array<uint8_t, 16>& address);
  // The name this proxy gives itself in the Via field of the requests it sends on; a
  // request that carries it has come back (one name per process, so that another
  // instance's requests are not taken for this one's).
  static const std::string& ViaName();

 private:
  bool IsMachineHost(std::string_view host);
  void ReadInterfaces();

  std::vector<uint16_t> ports_;
  std::string machine_name_;  // lower case, without a trailing dot
  std::vector<in_addr> v4_;
  std::vector<in6_addr> v6_;
  uint64_t read_at_ = 0;
  bool read_ = false;
};
