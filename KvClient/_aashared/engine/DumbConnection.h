#pragma once
// One pass-through connection ("dt%d" in the log): the redirected program's socket,
// the destination socket, and the two pipes between them. It reads the preamble,
// chooses the route, connects, relays, and says when it is finished.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "_aashared/engine/DumbPipe.h"
#include "_aashared/engine/DumbRoute.h"
#include "platform/NetSocket.h"
#include "sockets/SocketPipeline.h"

class DumbConnection {
 public:
  enum State : int {
    kConnecting = 1,  // waiting for the preamble or the destination's connect
    kRelaying = 2,
    kFinished = 3,
  };
  // A preamble that has not come whole this long after the accept ends the connection.
  static constexpr uint64_t kPreambleTimeoutMs = 30000;

  // Takes the accepted program socket (already in state 2).
  explicit DumbConnection(std::unique_ptr<SocketPipeline> client);
  ~DumbConnection();
  DumbConnection(const DumbConnection&) = delete;
  DumbConnection& operator=(const DumbConnection&) = delete;

  // One pass: pipe 1 read, pipe 1 write, the preamble and connect step, the connect
  // check, pipe 2 read, pipe 2 write, the finish check.
  void Pump(const std::function<DumbRouteSettings()>& settings);
  // Closes what is still open and frees the streams.
  void doFinish();

  // What the end-of-pass wait watches: sockets this connection will read, sockets it
  // has bytes for, a connect under way.
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;

  int state() const { return state_; }
  int serial() const { return serial_; }
  int protocol() const { return route_.protocol; }
  bool HasDestination() const { return has_destination_; }
  const std::string& src_exe() const { return src_exe_; }
  const std::string& dest_ip() const { return dest_ip_; }
  uint16_t dest_port() const { return dest_port_; }
  const DumbPipe& pipe(int direction) const { return direction == 1 ? pipe1_ : pipe2_; }
  const SocketPipeline& client() const { return *client_; }
  const SocketPipeline& destination() const { return *destination_; }

 private:
  void TakePreamble(const std::function<DumbRouteSettings()>& settings);
  void CheckConnect();
  void CheckFinish();
  void EndClientStream();
  bool ClientClosed() const;
  bool ClientLost() const;
  bool DestinationDown() const;

  int serial_;
  uint64_t accepted_at_;
  std::unique_ptr<SocketPipeline> client_;
  std::unique_ptr<SocketPipeline> destination_;
  DumbPipe pipe1_;
  DumbPipe pipe2_;
  DumbRoute route_;
  std::string dest_ip_;
  uint16_t dest_port_ = 0;
  std::string src_exe_;
  bool has_destination_ = false;
  // The program's end of stream has been passed on to the destination.
  bool client_end_sent_ = false;
  int state_ = kConnecting;
};
