#pragma once
// Where a pass-through connection goes: straight to the destination the preamble names
// (protocol 1), or through the service's pass-through server with its streams coded
// (protocol 3 for POP3, NNTP and IMAP, 4 for SMTP).
#include <cstdint>
#include <string>

struct DumbPreamble;

// The configuration the choice reads.
struct DumbRouteSettings {
  std::string dumb_proxy = "0.0.0.0";  // DumbProxy
  int32_t dumb_port = 3126;            // DumbPort
  bool enable_acceleration = true;     // the user's EnableAcceleration
  uint16_t own_port = 0;               // the pass-through listener's own port (0: unknown)

  // The values of a configuration record, as far as it holds them (DumbProxy and
  // DumbPort, and EnableAcceleration in its settings record); the others keep their
  // defaults.
  template <typename Record>
  static DumbRouteSettings From(const Record& r) {
    DumbRouteSettings s;
    if constexpr (requires { r.DumbProxy; r.DumbPort; }) {
      s.dumb_proxy = r.DumbProxy;
      s.dumb_port = r.DumbPort;
    }
    if constexpr (requires { r.settings.EnableAcceleration; }) s.enable_acceleration = r.settings.EnableAcceleration;
    return s;
  }
};

struct DumbRoute {
  static constexpr int kDirect = 1;
  static constexpr int kBothCoded = 2;     // never chosen by a preamble
  static constexpr int kAnswerCoded = 3;   // server to program deflated
  static constexpr int kRequestCoded = 4;  // program to server deflated

  int protocol = kDirect;
  uint32_t address = 0;  // where to connect, host byte order
  uint16_t port = 0;

  bool IsDirect() const { return protocol == kDirect; }

  // True when a pass-through server is configured: DumbPort a port and DumbProxy a
  // dotted address other than 0.0.0.0. A value that is no address or no port counts
  // as no server.
  static bool HasServer(const DumbRouteSettings& settings, uint32_t* address = nullptr, uint16_t* port = nullptr);
  static DumbRoute Choose(const DumbPreamble& preamble, const DumbRouteSettings& settings);
};
