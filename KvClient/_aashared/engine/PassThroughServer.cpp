/*
 * Accepts local connections on one listener and keeps each as a DumbConnection in a list that
 * Service pumps once per engine pass. Open must come first; until it succeeds, Service only pumps
 * and prunes and AddWaits offers no listener. When an accept fails for lack of descriptors,
 * accepting pauses until Socket::ClosedCount moves, and AddWaits leaves the listener out so a poll
 * does not keep waking for the connection still queued.
 */
#include "_aashared/engine/PassThroughServer.h"

#include <cstdio>

#include "platform/WinsockErrors.h"
#include "sockets/SocketSet.h"
#include "system/Log.h"
#include "system/Winsys.h"

PassThroughServer::PassThroughServer(SettingsSource settings) : settings_(std::move(settings)) {}

PassThroughServer::~PassThroughServer() {
  // Each connection is finished before the list drops it, as Service does for the finished ones.
  for (auto& c : connections_) c->doFinish();
  connections_.clear();
}

void PassThroughServer::Open(uint16_t port, const DisableNotice& notice) {
  // The relayed protocols (mail, news, file transfer) take a 4xx line as a refusal.
  listener_.SetForeignPeerAnswer("421 This proxy serves only the programs of the user who started it.\r\n");
  try {
    listener_.Listen(port);
    listener_.changeState(SocketPipeline::kConnected);
    open_ = true;
  } catch (int) {
    // Stays closed: port() then gives 0 and Service accepts nothing.
    open_ = false;
    char text[32];
    std::snprintf(text, sizeof text, "discord in #%d", 0);
    if (notice) notice(text);
  }
}

uint16_t PassThroughServer::port() const {
  // 0 both when closed and when the socket's local endpoint cannot be read.
  if (!open_) return 0;
  auto at = kv::net::LocalEndpoint(listener_.handle());
  return at ? at->port : 0;
}

void PassThroughServer::AcceptDumbSocket() {
  if (accept_paused_) {
    // Paused: nothing is tried until some socket has closed since the pause, e.g. a count of 12 at
    // the pause and still 12 now returns at once.
    if (Socket::ClosedCount() == closed_count_at_pause_) return;
    accept_paused_ = false;
  }
  SocketSet readable;
  readable.Add(listener_);
  try {
    if (Socket::Select(&readable, nullptr, nullptr) <= 0 || !readable.IsReady(listener_)) return;
    auto s = std::make_unique<SocketPipeline>();
    if (!listener_.Accept(*s)) {
      if (WSAGetLastError() == kv::WSAEMFILE) {
        // Out of descriptors: the waiting connection stays queued until one closes.
        accept_paused_ = true;
        closed_count_at_pause_ = Socket::ClosedCount();
        Log::Get().Print(Log::kAlways, "is$ue: AcceptDumbSocket(): no descriptors left; accepting paused\n");
      }
      return;
    }
    s->changeState(SocketPipeline::kConnected);
    Log::Get().Print(120, "AcceptDumbSocket(): accepted socket=%d\n", s->handle());
    connections_.push_back(std::make_unique<DumbConnection>(std::move(s)));
  } catch (int) {
    // A failed accept leaves the listener as it is; the next pass tries again.
  }
}

void PassThroughServer::Service() {
  if (open_) AcceptDumbSocket();
  if (!connections_.empty()) {
    // A connection that names this listener as its destination would come back to it.
    const uint16_t own = port();
    // Read anew each pass, so a changed configuration reaches the next preamble; with no source
    // the default settings are used.
    const std::function<DumbRouteSettings()> settings = [this, own] {
      DumbRouteSettings s = settings_ ? settings_() : DumbRouteSettings{};
      s.own_port = own;
      return s;
    };
    for (auto& c : connections_) c->Pump(settings);
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->state() == DumbConnection::kFinished) {
      (*it)->doFinish();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void PassThroughServer::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  if (open_ && !accept_paused_) {
    kv::net::PollEntry e;
    e.socket = listener_.handle();
    e.want_read = true;
    entries.push_back(e);
  }
  for (const auto& c : connections_) c->AddWaits(entries);
}
