/*
 * Decides whether a connection goes straight to the preamble's address or, with acceleration on
 * and a server configured, to that server with a protocol number that picks which direction is
 * compressed.
 */
#include "_aashared/engine/DumbRoute.h"

#include "_aashared/engine/DumbPreamble.h"
#include "platform/NetSocket.h"

bool DumbRoute::HasServer(const DumbRouteSettings& settings, uint32_t* address, uint16_t* port) {
  if (settings.dumb_port < 1 || settings.dumb_port > 65535) return false;
  auto a = kv::net::ParseAddress(settings.dumb_proxy);
  // A zero address counts as no server.
  if (!a || *a == 0) return false;
  if (address) *address = *a;
  if (port) *port = static_cast<uint16_t>(settings.dumb_port);
  return true;
}

DumbRoute DumbRoute::Choose(const DumbPreamble& preamble, const DumbRouteSettings& settings) {
  DumbRoute r;
  r.address = preamble.address;
  r.port = preamble.port;
  uint32_t server = 0;
  uint16_t server_port = 0;
  if (!settings.enable_acceleration || !HasServer(settings, &server, &server_port)) return r;
  // Only ports 25, 110, 119 and 143 go through the server; any other port keeps the direct route.
  switch (preamble.port) {
    case 25:
      r.protocol = kRequestCoded;
      break;
    case 110:
    case 119:
    case 143:
      r.protocol = kAnswerCoded;
      break;
    default:
      return r;
  }
  r.address = server;
  r.port = server_port;
  return r;
}
