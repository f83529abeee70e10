#pragma once
// The thin socket layer under the product's socket classes: non-blocking IPv4 TCP
// sockets on plain file descriptors, waited on with poll (no limit on descriptor
// numbers). Every failure is an error code of WinsockCategory() whose value is the
// Winsock code the product branches on: 10035 would block, 10054 reset, 10061 refused...
//
// Descriptors are created close-on-exec and non-blocking. No call here blocks, except
// Poll for its time-out.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Export.h"
#include "platform/Result.h"
#include "platform/SocketError.h"

namespace kv::net {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// The loopback address 127.0.0.1, and the wildcard 0.0.0.0 (every address), in host order.
inline constexpr uint32_t kLoopbackAddress = 0x7F000001u;
inline constexpr uint32_t kAnyAddress = 0;

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "127.0.0.1".
KV_PLATFORM_API std::string FormatAddress(uint32_t address);
// "127.0.0.1:6198".
KV_PLATFORM_API std::string FormatEndpoint(const Endpoint& endpoint);
// A dotted-quad IPv4 address ("10.0.0.1"); nothing for any other text.
KV_PLATFORM_API std::optional<uint32_t> ParseAddress(std::string_view text);

// A new non-blocking, close-on-exec IPv4 TCP socket.
KV_PLATFORM_API Result<SocketHandle> CreateTcpSocket();

// An IPv6 address, network byte order. Only outgoing connects use IPv6.
using Address6 = std::array<uint8_t, 16>;
// "fd00::5".
KV_PLATFORM_API std::string FormatAddress6(const Address6& address);
// "fd00::5" or "[fd00::5]"; nothing for any other text.
KV_PLATFORM_API std::optional<Address6> ParseAddress6(std::string_view text);
// A new non-blocking, close-on-exec IPv6 TCP socket.
KV_PLATFORM_API Result<SocketHandle> CreateTcpSocket6();

// SO_REUSEADDR, so that a listener can be opened again at once on a port whose
// earlier connections are still in TIME_WAIT.
KV_PLATFORM_API std::error_code SetReuseAddress(SocketHandle s);

// Binds to an address and port (port 0: the system picks a free one; LocalEndpoint
// reads it back). A port in use fails with WSAEADDRINUSE (10048).
KV_PLATFORM_API std::error_code Bind(SocketHandle s, const Endpoint& at);

// Starts listening; backlog 0 means the system's largest (SOMAXCONN).
KV_PLATFORM_API std::error_code Listen(SocketHandle s, int backlog = 0);

// CreateTcpSocket, SetReuseAddress, Bind and Listen in one; the socket is closed
// again when a step fails.
KV_PLATFORM_API Result<SocketHandle> OpenListener(const Endpoint& at, int backlog = 0);

// A connection taken from a listener: its own non-blocking socket and the peer.
struct Accepted {
  SocketHandle socket = kInvalidSocket;
  Endpoint peer;
};

// Takes one waiting connection. Nothing waiting: WSAEWOULDBLOCK (10035).
KV_PLATFORM_API Result<Accepted> Accept(SocketHandle listener);

enum class ConnectProgress {
  kUnderWay,   // the connect goes on; CheckConnect (or Poll) tells how it ended
  kConnected,  // connected at once (Linux may do so on loopback)
};

// Starts a non-blocking connect. Failures known at once (10061 refused, 10051
// unreachable...) are errors here.
KV_PLATFORM_API Result<ConnectProgress> StartConnect(SocketHandle s, const Endpoint& to);
// StartConnect for an IPv6 socket.
KV_PLATFORM_API Result<ConnectProgress> StartConnect6(SocketHandle s, const Address6& address, uint16_t port);

enum class ConnectState {
  kUnderWay,
  kConnected,
};

// How a connect under way stands, without waiting. A connect that failed is an
// error with the Winsock code of the failure (10061 refused, 10060 timed out...),
// never "connected": Linux shows a failed connect as writable with SO_ERROR set.
// The pending error is consumed, as the first report of it must be the only one.
KV_PLATFORM_API Result<ConnectState> CheckConnect(SocketHandle s);

// Sends what the socket buffer takes now; never raises SIGPIPE. A full buffer is
// WSAEWOULDBLOCK (10035); a peer that reset is WSAECONNRESET (10054).
KV_PLATFORM_API Result<size_t> Send(SocketHandle s, const void* data, size_t length);
// The same for two pieces that go out as one stream, `first` before `second`, in one call.
KV_PLATFORM_API Result<size_t> Send(SocketHandle s, std::string_view first, std::string_view second);

// Receives what is waiting: a count, 0 when the peer closed its side, or an error
// (10035 nothing waiting, 10054 reset by the peer).
KV_PLATFORM_API Result<size_t> Receive(SocketHandle s, void* buffer, size_t size);

enum class ShutdownHow { kReceive, kSend, kBoth };
KV_PLATFORM_API std::error_code Shutdown(SocketHandle s, ShutdownHow how);

// Closes the descriptor (a negative handle is ignored). The connection ends normally.
KV_PLATFORM_API std::error_code Close(SocketHandle s);

// Closes with SO_LINGER on and a time of 0: the peer sees a reset.
KV_PLATFORM_API std::error_code CloseWithReset(SocketHandle s);

KV_PLATFORM_API Result<Endpoint> LocalEndpoint(SocketHandle s);
KV_PLATFORM_API Result<Endpoint> PeerEndpoint(SocketHandle s);

// TCP_NODELAY on.
KV_PLATFORM_API std::error_code SetNoDelay(SocketHandle s);

// SO_RCVBUF / SO_SNDBUF. Linux reports twice the size asked (its bookkeeping share).
enum class BufferKind { kReceive, kSend };
KV_PLATFORM_API Result<int> GetBufferSize(SocketHandle s, BufferKind kind);
KV_PLATFORM_API std::error_code SetBufferSize(SocketHandle s, BufferKind kind, int size);

// Bytes waiting to be received (FIONREAD).
KV_PLATFORM_API Result<size_t> BytesAvailable(SocketHandle s);

// SO_TYPE of the socket: SOCK_STREAM, SOCK_DGRAM... (WSAENOTSOCK for a closed handle).
KV_PLATFORM_API Result<int> SocketType(SocketHandle s);

// One descriptor to wait on, and what Poll found.
struct PollEntry {
  SocketHandle socket = kInvalidSocket;
  bool want_read = false;   // data, a connection to accept, or the peer's close
  bool want_write = false;  // room to send, or a connect that succeeded
  bool want_hangup = false; // the peer's close (its end of the stream), whatever data waits
  // Results, set by Poll:
  bool readable = false;    // a read (receive, accept) would not block
  bool writable = false;    // a send would not block; a connect under way succeeded
  bool failed = false;      // an error is pending (a connect failed, the connection was
                            // reset); a failed connect is never also writable
  bool hung_up = false;     // asked for: the peer closed its side or the connection failed
};

inline constexpr std::chrono::milliseconds kPollForever{-1};

// Waits until one of the entries is ready or the time-out passes (0: just look;
// kPollForever: no limit), for any number of descriptors. Returns how many entries
// have a result. An entry with a negative socket is skipped.
KV_PLATFORM_API Result<int> Poll(std::span<PollEntry> entries, std::chrono::milliseconds timeout);

// The IPv4 addresses of this machine's interfaces (127.0.0.1 of lo included), in
// the order the system lists them. Addresses that are merely routed to lo, such as
// 127.0.0.2, are not interface addresses.
KV_PLATFORM_API Result<std::vector<uint32_t>> InterfaceAddresses();

// True when the address is one of InterfaceAddresses(); false also when the list
// cannot be read.
KV_PLATFORM_API bool IsOwnInterfaceAddress(uint32_t address);

// Raises this process's soft limit of open descriptors to its hard limit, so that
// more than 1024 sockets can be open. Returns the limit in force afterwards.
KV_PLATFORM_API Result<uint64_t> RaiseOpenFileLimit();

// Ignores SIGPIPE in the whole process, so that writing to a closed connection is an
// error (10054) and never ends the program. Programs started later get the default
// disposition back (Process resets it).
KV_PLATFORM_API void IgnoreSigpipe();

}  // namespace kv::net
