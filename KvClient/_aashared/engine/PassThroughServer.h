#pragma once
// The pass-through service: the listener for redirected raw connections (mail, news
// and the like) and the list of live connections, pumped once per engine pass.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "_aashared/engine/DumbConnection.h"
#include "_aashared/engine/DumbRoute.h"
#include "platform/NetSocket.h"
#include "sockets/SocketPipeline.h"

class PassThroughServer {
 public:
  using SettingsSource = std::function<DumbRouteSettings()>;
  // Told when the listener cannot be opened ("discord in #0").
  using DisableNotice = std::function<void(const char*)>;

  // settings: read when a preamble has come, for the route choice.
  explicit PassThroughServer(SettingsSource settings = {});
  ~PassThroughServer();
  PassThroughServer(const PassThroughServer&) = delete;
  PassThroughServer& operator=(const PassThroughServer&) = delete;

  // Listens on the port (127.0.0.1). On failure the service stays closed for the life
  // of the process and the notice gets "discord in #0". Another user's program that
  // connects gets a "421" line and is closed.
  void Open(uint16_t port, const DisableNotice& notice = {});
  bool IsOpen() const { return open_; }
  // The port listened on (the system's choice when Open was given 0).
  uint16_t port() const;

  // One pass: accept one waiting connection, pump every connection, finish and remove
  // the finished ones.
  void Service();
  // Live connections.
  int Count() const { return static_cast<int>(connections_.size()); }
  // The listener while an accept can succeed, and what each connection waits for.
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;

  const std::list<std::unique_ptr<DumbConnection>>& connections() const { return connections_; }
  void SetSettingsSource(SettingsSource settings) { settings_ = std::move(settings); }

 private:
  void AcceptDumbSocket();

  SettingsSource settings_;
  SocketPipeline listener_;
  bool open_ = false;
  std::list<std::unique_ptr<DumbConnection>> connections_;
  bool accept_paused_ = false;
  uint64_t closed_count_at_pause_ = 0;
};
