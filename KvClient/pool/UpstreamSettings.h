#pragma once
// The configuration values the upstream pool and the resolver read, with their
// defaults; taken in one place (FromConfig) so that the configuration record can
// supply them.
#include <array>
#include <cstdint>
#include <string>

struct UpstreamSettings {
  int turbo = 2;              // Turbo: upstream addresses one request may be spread over
  int reliable = 1;           // Reliable: failures tolerated before the back-off
  int conn_limit = 9;         // busy connections started within 5 s before requests wait
  double capacity = 12;       // load the pool admits
  bool fallback = true;       // a failed accelerator sends the request to the origin
  uint16_t accelerator_port = 3128;  // Port
  // Proxy0, Proxy1 and two further slots (network order; 0 = "0.0.0.0").
  std::array<uint32_t, 4> accelerator{};
  // The second upstream: its host name and how often its addresses are looked up
  // again (0 never); the addresses themselves live in the pool.
  std::string second_host;
  uint64_t second_refresh_ms = 0;
  int resolver_workers = 6;
  // Parental control on, or acceleration on with HandleProxy 1: the upstreams are
  // always tried.
  bool upstream_forced = false;
  // The proxy's own listening ports (browser side, pass-through).
  std::array<int, 2> own_ports{};

  static UpstreamSettings FromConfig();
};
