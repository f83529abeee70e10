/*
 * Builds the pool's UpstreamSettings from the configuration record: it copies the limits, checks
 * the accelerator port, parses the two proxy addresses and takes the second upstream's host and
 * refresh interval.
 */
#include "pool/UpstreamSettings.h"

#include <arpa/inet.h>

#include <string>

#include "Manager/ConfigRecord.h"

namespace {

uint32_t AddressOf(const std::string& text) {
  in_addr a{};
  // inet_pton yields network order; text that does not parse gives 0, an empty slot.
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

UpstreamSettings UpstreamSettings::FromConfig() {
  const ConfigRecord& c = ConfigRecord::Get();
  UpstreamSettings s;
  s.turbo = c.Turbo;
  s.reliable = c.Reliable;
  s.conn_limit = c.ConnLimit;
  s.capacity = c.Capacity;
  s.fallback = c.Fallback != 0;
  // A port outside 1 to 65535 becomes 3128.
  s.accelerator_port = c.Port > 0 && c.Port <= 65535 ? static_cast<uint16_t>(c.Port) : 3128;
  s.accelerator = {AddressOf(c.Proxy0), AddressOf(c.Proxy1), 0, 0};
  s.second_host = c.UpstreamHost;
  // A zero or negative interval becomes 0, never refresh.
  s.second_refresh_ms = c.UpstreamRefreshMs > 0 ? static_cast<uint64_t>(c.UpstreamRefreshMs) : 0;
  s.resolver_workers = c.resolver_workers;
  s.own_ports = {c.proxy_port, c.pass_through_port};
  s.upstream_forced =
      c.settings.ParentalControlActive >= 1 || (c.settings.EnableAcceleration && c.HandleProxy == 1);
  return s;
}
