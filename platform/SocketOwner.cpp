#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace kv::net {
namespace {

constexpr int kListenState = 10;  // TCP_LISTEN in the table's "st" column and in sock_diag

std::error_code NotFound() { return std::make_error_code(std::errc::no_such_file_or_directory); }

bool IsListenerQuery(const Endpoint& remote) { return remote.address == 0 && remote.port == 0; }

// --- sock_diag ---

// The answer to request `seq` in one datagram of the kernel: its owner, an error, or
// nullopt when the datagram holds nothing for this request.
std::optional<Result<uid_t>> ReadAnswer(const char* buffer, size_t total, uint32_t seq, const Endpoint& local,
                                        const Endpoint& remote) {
  // The answer's messages, each a header and its data, aligned to 4 bytes.
  constexpr size_t kAlign = 4;
  constexpr size_t kHeader = (sizeof(nlmsghdr) + kAlign - 1) & ~(kAlign - 1);
  bool answered = false;
  for (size_t at = 0; at + kHeader <= total;) {
    nlmsghdr h;
    std::memcpy(&h, buffer + at, sizeof h);
    if (h.nlmsg_len < kHeader || h.nlmsg_len > total - at) break;
    const char* data = buffer + at + kHeader;
    const size_t size = h.nlmsg_len - kHeader;
    at += (h.nlmsg_len + kAlign - 1) & ~(kAlign - 1);
    // A late answer to an earlier request that gave up waiting is not this one's.
    if (h.nlmsg_seq != seq) continue;
    answered = true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (size < sizeof e) return Result<uid_t>(NotFound());
      std::memcpy(&e, data, sizeof e);
      if (e.error == 0) return Result<uid_t>(NotFound());
      return Result<uid_t>(std::error_code(-e.error, std::generic_category()));
    }
    if (h.nlmsg_type == NLMSG_DONE) break;
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || size < sizeof(inet_diag_msg)) continue;
    inet_diag_msg m;
    std::memcpy(&m, data, sizeof m);
    // The kernel's look-up may fall through to a listener; only the socket asked for counts.
    if (m.id.idiag_sport != htons(local.port)) continue;
    if (IsListenerQuery(remote) ? m.idiag_state != kListenState
                                : m.idiag_state == kListenState || m.id.idiag_dport != htons(remote.port))
      continue;
    return Result<uid_t>(static_cast<uid_t>(m.idiag_uid));
  }
  if (answered) return Result<uid_t>(NotFound());
  return std::nullopt;
}

// One exact look-up on the netlink socket `nl`, as request `seq`.
Result<uid_t> AskOn(int nl, uint32_t seq, const Endpoint& local, const Endpoint& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = seq;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The socket looked up has `src` as its own end and `dst` as the other; with the
  // other end unset the kernel's look-up ends at the listener of the own end.
  ask.request.id.idiag_sport = htons(local.port);
  ask.request.id.idiag_src[0] = htonl(local.address);
  ask.request.id.idiag_dport = htons(remote.port);
  ask.request.id.idiag_dst[0] = htonl(remote.address);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (RetryOnEintr([&] {
        return ::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      }) < 0)
    return LastErrno();

  // The kernel answers while it takes the request, so the answer is normally there
  // already; the wait is for the rare case that it is not.
  const auto deadline = std::chrono::steady_clock::now() + kSocketTableWait;
  char buffer[8192];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::recv(nl, buffer, sizeof buffer, MSG_DONTWAIT); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return LastErrno();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
      pollfd p{nl, POLLIN, 0};
      const int ready = RetryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(left.count()) + 1); });
      if (ready < 0) return LastErrno();
      continue;
    }
    if (auto answer = ReadAnswer(buffer, static_cast<size_t>(n), seq, local, remote)) return *answer;
  }
}

// The calling thread's netlink socket, opened at its first look-up and kept for the
// next ones (a proxy asks once per accepted connection).
class DiagSocket {
 public:
  ~DiagSocket() { Drop(); }
  int Get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    return fd_;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t NextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

Result<uid_t> AskSockDiag(const Endpoint& local, const Endpoint& remote) {
  thread_local DiagSocket diag;
  const int nl = diag.Get();
  if (nl < 0) return LastErrno();
  auto owner = AskOn(nl, diag.NextSeq(), local, remote);
  // After any failure but "no such socket" the next look-up starts on a fresh socket.
  if (!owner && owner.error() != std::errc::no_such_file_or_directory) diag.Drop();
  return owner;
}

// --- /proc/net/tcp and tcp6 ---

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One address of the files: 8 hex digits (IPv4) or 32 (IPv6), each group of 8 the raw
// 32-bit word in host order. An IPv6 address counts only as a v4-mapped or the
// unspecified one; `any` is set for the unspecified address.
std::optional<uint32_t> TableAddress(std::string_view hex, bool& any) {
  auto word = [&](size_t at) -> std::optional<uint32_t> {
    uint32_t v = 0;
    for (size_t i = at; i < at + 8; ++i) {
      const int d = HexDigit(hex[i]);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return ntohl(v);
  };
  any = false;
  if (hex.size() == 8) {
    auto a = word(0);
    if (a) any = *a == 0;
    return a;
  }
  if (hex.size() != 32) return std::nullopt;
  uint32_t w[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = word(i * 8);
    if (!v) return std::nullopt;
    w[i] = *v;
  }
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0) {
    any = true;
    return 0u;
  }
  if (w[0] == 0 && w[1] == 0 && w[2] == 0xFFFFu) return w[3];
  return std::nullopt;
}

std::optional<uint16_t> TablePort(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return static_cast<uint16_t>(v);
}

// The "uid" column: decimal digits.
std::optional<uid_t> TableUid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uid_t>(v);
}

struct TableEnd {
  uint32_t address = 0;
  uint16_t port = 0;
  bool any = false;
};

std::optional<TableEnd> ParseEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  TableEnd end;
  auto a = TableAddress(text.substr(0, colon), end.any);
  auto p = TablePort(text.substr(colon + 1));
  if (!a || !p) return std::nullopt;
  end.address = *a;
  end.port = *p;
  return end;
}

// Looks through one file. A listener bound to the address itself wins over one bound to
// every address.
std::error_code ScanTable(const char* file, const Endpoint& local, const Endpoint& remote,
                          std::optional<uid_t>& exact, std::optional<uid_t>& wildcard) {
  FILE* f = std::fopen(file, "re");
  if (!f) return LastErrno();
  char line[512];
  const bool listener = IsListenerQuery(remote);
  while (std::fgets(line, sizeof line, f)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    size_t count = 0;
    for (char* save = nullptr; count < 8;) {
      char* token = strtok_r(count == 0 ? line : nullptr, " \t\n", &save);
      if (!token) break;
      fields[count++] = token;
    }
    if (count < 8) continue;
    auto own = ParseEnd(fields[1]);
    auto other = ParseEnd(fields[2]);
    auto state = TablePort(fields[3]);
    if (!own || !other || !state || own->port != local.port) continue;
    auto uid = TableUid(fields[7]);
    if (!uid) continue;
    if (listener) {
      if (*state != kListenState) continue;
      if (own->address == local.address && !own->any) {
        exact = *uid;
      } else if (own->any && !wildcard) {
        wildcard = *uid;
      }
    } else if (*state != kListenState && !own->any && own->address == local.address &&
               other->address == remote.address && other->port == remote.port) {
      exact = *uid;
    }
    if (exact) break;
  }
  std::fclose(f);
  return {};
}

Result<uid_t> ReadProcNet(const Endpoint& local, const Endpoint& remote) {
  std::optional<uid_t> exact, wildcard;
  std::error_code first;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto ec = ScanTable(file, local, remote, exact, wildcard); ec && !first) first = ec;
    if (exact) return *exact;
  }
  if (wildcard) return *wildcard;
  return first ? first : NotFound();
}

}  // namespace

Result<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote, SocketTable table) {
  if (table == SocketTable::kProcNet) return ReadProcNet(local, remote);
  auto owner = AskSockDiag(local, remote);
  if (owner || table == SocketTable::kSockDiag) return owner;
  // sock_diag says "no such" also when its TCP part is missing from the kernel.
  return ReadProcNet(local, remote);
}

Result<uid_t> PeerOwner(SocketHandle connection, SocketTable table) {
  auto own = LocalEndpoint(connection);
  if (!own) return own.error();
  auto peer = PeerEndpoint(connection);
  if (!peer) return peer.error();
  // The program's socket: its own end is this connection's peer, its other end here.
  return SocketOwner(*peer, *own, table);
}

Result<uid_t> ListenerOwner(uint16_t port, SocketTable table) {
  return SocketOwner({kLoopbackAddress, port}, {}, table);
}

}  // namespace kv::net
