#pragma once
// A connection of the proxy: its state, the time of its last state change or data
// movement, and the header-frame streams of its two directions.
#include <cstdint>
#include <string_view>
#include <system_error>

#include "http/HeaderCodec.h"
#include "sockets/Socket.h"

class SocketPipeline : public Socket {
 public:
  enum State : int {
    kConnecting = 1,
    kConnected = 2,
    kClosedByPeer = 3,
    kFailed = 4,
  };

  SocketPipeline();
  ~SocketPipeline() override;

  // Bytes sent (0 or more), or -1 on a soft error (code in WSAGetLastError()); a
  // positive count updates the activity time. WSAEINVAL is logged and gives -1;
  // other errors are exception 1. Never raises SIGPIPE.
  virtual int Send(const void* data, int length);
  // The same for two pieces sent as one stream in one call (the count covers `first`
  // before `second`).
  virtual int Send(std::string_view first, std::string_view second);
  // Bytes received, 0 when the peer closed, -1 on a soft error; other errors are
  // exception 1.
  virtual int Receive(void* buffer, int size);
  // Shuts the connection down both ways and closes it.
  virtual void Close();
  // Closes with a reset (SO_LINGER 0).
  void CloseHard();
  // Ends the sending side (the peer reads the end of the stream); Close then closes
  // without a second shutdown.
  std::error_code ShutdownSend();

  // Moves to a new state, except between 3 and 4 (whichever came first stays).
  void changeState(int state);
  int state() const { return state_; }
  // Tick of the last state change or data movement.
  uint64_t stateTime() const { return state_time_; }
  void Touch();

  // For a connect under way: looks (without waiting) whether it has ended, and moves
  // to 2 on success or 4 on failure. A failed connect is never reported as connected.
  int UpdateConnectState();
  // Adopts a freshly accepted or connected handle.
  void Attach(int handle, uint32_t peer, int state);

  HeaderCodec& deflater() { return deflater_; }
  HeaderCodec& inflater() { return inflater_; }

 protected:
  void ResetCodecs();

  int state_ = kConnecting;
  uint64_t state_time_ = 0;
  HeaderCodec deflater_;
  HeaderCodec inflater_;
  bool send_shut_ = false;

 private:
  // What a send came to, as Send returns it (`data` and `length` show a failed one).
  int Sent(const kv::Result<size_t>& sent, const void* data, int length);
};
