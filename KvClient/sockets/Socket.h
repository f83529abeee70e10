#pragma once
// One non-blocking TCP socket of the proxy: create, listen, accept (local peers
// only), connect, options, and the zero-time-out readiness test over socket sets.
//
// Unexpected failures are logged by ThrowIssue and thrown as the integer 1 (3 for
// Select); expected ones (the soft errors) come back as false or a negative result,
// with the Winsock code left in WSAGetLastError().
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/NetSocket.h"
#include "platform/Result.h"

class SocketSet;

class Socket {
 public:
  // Pause before the second try of a failed listen.
  static constexpr uint32_t kListenRetryMs = 2500;
  // What of a refused connection's bytes is read before it is closed.
  static constexpr size_t kMaxRefusedBytes = 65536;

  Socket();
  // Closes the handle when it is still open, so that no descriptor leaks.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int handle() const { return handle_; }
  // The peer's IPv4 address (host byte order), once accepted or connected.
  uint32_t peer() const { return peer_; }
  bool IsOpen() const { return handle_ >= 0; }
  // A placeholder without a descriptor (SocketPseudo).
  bool IsPseudo() const { return pseudo_; }

  // A new non-blocking socket (IPv6 when asked); exception 1 on failure.
  void Create(bool ipv6 = false);
  // Binds (with SO_REUSEADDR) to the address and port and listens with the largest
  // backlog. A failing listen is tried once more after 2.5 s; a failed bind or a second
  // failed listen is exception 1. The proxy listens on 127.0.0.1 only.
  void Listen(uint16_t port, uint32_t address = kv::net::kLoopbackAddress);
  // The same without exceptions: 0, -1 when bind failed, -2 when listen failed (the
  // socket is closed then).
  int TryListen(uint16_t port, uint32_t address = kv::net::kLoopbackAddress);
  // The Winsock error of the last failed Listen (0 when it succeeded).
  int ListenError() const { return listen_error_; }
  // Takes one waiting connection into `into`. A peer that is not one of this
  // machine's interface addresses is closed at once, and so is a program of another
  // user than the one running this process (the kernel's socket table tells whose it
  // is; when it cannot tell, the connection is refused too), after the answer of
  // SetForeignPeerAnswer: false with WSAGetLastError() 0. Soft failures (nothing
  // waiting, a client that reset at once, no descriptors left) are false with the
  // code in WSAGetLastError(); others exception 1.
  bool Accept(Socket& into);
  // What a listener tells another user's program before it closes the connection.
  void SetForeignPeerAnswer(std::string text) { foreign_answer_ = std::move(text); }
  // Starts a non-blocking connect (address in host byte order): true while it is
  // under way; false on a soft error; other errors exception 1.
  bool Connect(uint32_t address, uint16_t port);
  // The same to an IPv6 address, on an IPv6 socket (peer() stays 0).
  bool Connect6(const kv::net::Address6& address, uint16_t port);

  void SetNoDelay();
  void setRcvWindow(int size);
  void setSndWindow(int size);
  // Sets the receive window to size only when the current one lies below
  // size * low_factor or above size * high_factor.
  void AdjustRcvWindow(int size, double low_factor, double high_factor);
  // Bytes waiting, or -1.
  int whatCanRead();
  // Closes with a reset.
  void CloseHard();

  // Zero-time-out readiness of the sets (any may be null): afterwards each set marks
  // its ready handles (IsReady). Nothing given or all empty: 0 without a system call.
  // Returns the count of ready memberships; exception 3 on failure.
  static int Select(SocketSet* read, SocketSet* write, SocketSet* error);

  // The Winsock codes that are states, not exceptions.
  static bool IsSoftError(int code);
  // Grows by one whenever a socket of this process closes (accepting that paused for
  // want of descriptors waits for it to move).
  static uint64_t ClosedCount();
  // Counts a descriptor closed outside a Socket (one handed over by ReleaseHandle).
  static void NoteClosed();

  // Hands the open descriptor over to the caller, who closes it; the object is left
  // without a handle.
  int ReleaseHandle();

 protected:
  // Closes the descriptor (counted), leaving the object without a handle.
  void CloseHandle(bool reset);
  // Answers another user's program and closes its connection.
  void Refuse(kv::net::SocketHandle connection) const;
  // How a connect start ended, as Connect returns it.
  bool ConnectStarted(const kv::Result<kv::net::ConnectProgress>& r, const std::string& text, uint16_t port);

  // The owner of the program at the other end of an accepted connection.
  kv::Result<uid_t> PeerOwner(const kv::net::Accepted& got);

  int handle_ = kv::net::kInvalidSocket;
  int listen_error_ = 0;
  // A listener's own end, read at its first accept (address 0 while unknown or when
  // it listens on every address).
  kv::net::Endpoint bound_{};
  bool bound_read_ = false;
  std::string foreign_answer_;
  uint32_t peer_ = 0;
  bool pseudo_ = false;
};
