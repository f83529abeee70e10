/*
 * Gives each transaction a server connection and keeps the pool of them in entries_. Obtain asks
 * PickDestination for an endpoint. PickDestination resolves the host, applies the route fall-backs
 * and lets Choose and the Admit throttle pick an address or hold the request back. Obtain then
 * reuses a healthy idle entry to that exact endpoint or starts a non-blocking connect, and
 * CheckConnect finishes it. A failed connect is recorded through NoteResult in the accelerator or
 * second-upstream health record and retried on another address or the origin. Release,
 * updateIfNotConnected, Housekeeping and AddWaits return, rewind, prune and watch connections
 * between passes.
 */
#include "pool/UpstreamPool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "Engine/ActivityClock.h"
#include "ends/SliceLast.h"
#include "http/HttpHeader.h"
#include "local/OwnAddress.h"
#include "sockets/SocketPipeline.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

// Gives the request kind and sub-kind for the health record; without a request header they are
// kUnknown and 0.
int KindOf(const Transaction& t, int* subkind) {
  const HttpHeaderReq* h = t.ReqHeader();
  *subkind = h ? h->Kind().number : 0;
  return h ? h->Kind().kind : kUnknown;
}

// A transaction that already carries a failed address is on its second attempt; only the log uses
// this.
const char* Which(const Transaction& t) { return t.failedAddress != 0 ? "second" : "first"; }

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) reaches the IPv4 address.
bool IsMapped(const kv::net::Address6& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), a.begin());
}

// The IPv4 address (network order) of a mapped one.
uint32_t MappedAddress(const kv::net::Address6& a) {
  uint32_t v4 = 0;
  // Bytes 12 to 15 are already in network order and are copied unchanged; memcpy avoids an
  // unaligned or aliased read.
  std::memcpy(&v4, a.data() + 12, sizeof v4);
  return v4;
}

// Removes the loopback and unspecified addresses from a lookup's answer, keeping the
// order of the others; false when none is left.
bool DropLoopback(std::array<uint32_t, kMaxLookupAddresses>& v4,
                  std::array<kv::net::Address6, kMaxLookupAddresses>& v6) {
  auto* v4_end =
      std::remove_if(v4.begin(), v4.end(), [](uint32_t a) { return a != 0 && OwnAddress::IsLoopbackAddress(a); });
  std::fill(v4_end, v4.end(), 0u);
  const kv::net::Address6 none{};
  auto* v6_end = std::remove_if(v6.begin(), v6.end(), [&](const kv::net::Address6& a) {
    return a != none && OwnAddress::IsLoopbackAddress6(a);
  });
  std::fill(v6_end, v6.end(), none);
  // True when a non-loopback address of either family is left in the first slot.
  return v4[0] != 0 || v6[0] != none;
}

}  // namespace

// Both health records start from the same reliable setting; the resolver gets its worker count and
// the lookup function.
UpstreamPool::UpstreamPool(UpstreamSettings settings, HostQuestion::LookupFunction lookup)
    : settings_(settings),
      resolver_(settings.resolver_workers, lookup),
      accelerator_health_(settings.reliable),
      second_health_(settings.reliable) {}

UpstreamPool::~UpstreamPool() = default;

// Linear search; null for a socket whose entry was already erased or never pooled.
PoolEntry* UpstreamPool::Find(const SocketPipeline* socket) {
  for (auto& e : entries_) {
    if (e->socket.get() == socket) return e.get();
  }
  return nullptr;
}

// Erasing the unique_ptr destroys the entry and its socket, so e and the socket pointer must not
// be used afterwards.
void UpstreamPool::Erase(PoolEntry* e) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->get() == e) {
      entries_.erase(it);
      return;
    }
  }
}

// Zero marks an empty accelerator slot, so it is excluded; otherwise an unset address would match
// every empty slot.
bool UpstreamPool::IsAccelerator(uint32_t address) const {
  return address != 0 && std::find(settings_.accelerator.begin(), settings_.accelerator.end(), address) !=
                             settings_.accelerator.end();
}

bool UpstreamPool::IsOwnEndpoint(uint32_t address, int port) const {
  // The proxy listens on 127.0.0.1; a connect to 0.0.0.0 reaches it too.
  const bool own_address = address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
  // Requiring port > 0 keeps the failure ports -1 and -2, and an unset own port of 0, from ever
  // matching.
  return own_address && port > 0 &&
         std::find(settings_.own_ports.begin(), settings_.own_ports.end(), port) != settings_.own_ports.end();
}

// As with the accelerator list, zero is an empty slot and never counts.
bool UpstreamPool::IsSecondUpstream(uint32_t address) const {
  return address != 0 && std::find(second_upstream_.begin(), second_upstream_.end(), address) !=
                             second_upstream_.end();
}

int UpstreamPool::BusyCount() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->busy; }));
}

int UpstreamPool::IdleCount() const { return Count() - BusyCount(); }

void UpstreamPool::CheckConnect(Transaction& t, SocketPipeline* s) {
  Log& log = Log::Get();
  PoolEntry* e = Find(s);
  // While the non-blocking connect is under way nothing changes; AddWaits puts the socket in the
  // next wait and a later Obtain checks again.
  const int state = s->UpdateConnectState();
  if (state == SocketPipeline::kConnecting) return;
  int subkind = 0;
  const int kind = KindOf(t, &subkind);
  const uint32_t address = e ? e->address : 0;
  if (state != SocketPipeline::kConnected) {
    log.Print(11,
              "Obtain(%s: %s): socket %d connect() failed (%s): s.ip=%s failedIp=%s | WSAGetLastError()=%d (?)\n",
              t.id().c_str(), t.Describe(), s->handle(), Which(t), DottedAddress(address).c_str(),
              DottedAddress(t.failedAddress).c_str(), WSAGetLastError());
    // The health record hears of every failed connect, including those that end the transaction
    // below.
    NoteResult(address, false, kind, subkind);
    t.upstreamFailure = Transaction::kConnectFailed;
    // An IPv6 destination or a missing entry gives address 0: the transaction stays failed without
    // a retry.
    if (address == 0) return;
    // Second failure: only a failed accelerator with fallback on moves to the origin, so a
    // transaction tries at most three connects here (first address, another candidate, origin),
    // because a failure on the origin route returns at once.
    if (t.failedAddress != 0) {
      if (!settings_.fallback || !IsAccelerator(address) || t.route == kRouteOrigin) return;  // stays failed
      t.route = kRouteOrigin;
      ++total_failed2_;
    } else {
      ++total_failed_;
    }
    // Choose reads this as failed_address and prefers any other candidate on the retry.
    t.failedAddress = address;
    // The response must stop referring to the socket before Release closes it and frees it with
    // the entry.
    t.resp()->DetachSocket();
    Release(s, true);
    // Retries at once with a new destination; the failed entry is already gone from the pool.
    Obtain(t);
    return;
  }
  log.Print(11, "Obtain(%s: %s): socket %d connect()'ed\n", t.id().c_str(), t.Describe(), s->handle());
  NoteResult(address, true, kind, subkind);
  s->SetNoDelay();
  // Reading starts only once the connect is done; Obtain does the same for a socket that is
  // already connected.
  if (t.resp()->state == Msg::kStateNew) t.resp()->state = Msg::kStateReading;
}

void UpstreamPool::Obtain(Transaction& t) {
  Log& log = Log::Get();
  SocketPipeline* s = t.ServerSocket();
  // A transaction that holds a socket only has its pending connect advanced; it never gets a
  // second one.
  if (s) {
    if (s->state() == SocketPipeline::kConnecting) CheckConnect(t, s);
    return;
  }
  uint32_t address = 0;
  kv::net::Address6 address6{};
  int port = 0;
  // False means wait (the host still resolves, or the throttle holds the request); a later pass
  // calls Obtain again.
  if (!PickDestination(t, address, address6, port)) return;
  const bool ipv6 = address == 0 && address6 != kv::net::Address6{};
  const uint64_t now = TickMs();
  // updateIfNotConnected sets newConnectionOnly after a reused connection died, so the retry never
  // takes another idle one.
  PoolEntry* e = t.newConnectionOnly ? nullptr : TakeHealthyIdle(address, port, address6);
  if (e) {
    log.Print(11, "DP::Obtain(%s: %s): socket %d from pool\n", t.id().c_str(), t.Describe(), e->socket->handle());
    ++total_reused_;
  } else {
    auto fresh = std::make_unique<PoolEntry>();
    fresh->socket = std::make_unique<SocketPipeline>();
    fresh->address = address;
    fresh->address6 = address6;
    fresh->port = port;
    SocketPipeline& ns = *fresh->socket;
    log.Print(11, "DP::Obtain(%s: %s): socket will connect to %s\n", t.id().c_str(), t.Describe(),
              ipv6 ? kv::net::FormatAddress6(address6).c_str() : DottedAddress(address).c_str());
    // The failure ports come from PickDestination (-2 for a name that resolves only to this
    // computer, -1 for a failed lookup); the entry is still added and attached below, with its
    // socket in the failed state.
    if (port == kLoopbackRefusedPort) {
      t.upstreamFailure = Transaction::kLoopbackRefused;
      ns.changeState(SocketPipeline::kFailed);
    } else if (port < 0 || port > 65535) {
      log.Print(11, "Obtain(%s: %s): resolution failed\n", t.id().c_str(), t.Describe());
      t.upstreamFailure = Transaction::kUnresolved;
      ns.changeState(SocketPipeline::kFailed);
    } else if (ipv6 ? IsMapped(address6) && IsOwnEndpoint(MappedAddress(address6), port)
                    : IsOwnEndpoint(address, port)) {
      // A request for the proxy's own address would come back to it without end.
      log.Print(11, "Obtain(%s: %s): the destination is this proxy\n", t.id().c_str(), t.Describe());
      t.upstreamFailure = Transaction::kSelfLoop;
      ns.changeState(SocketPipeline::kFailed);
    } else if (ipv6 ? !ns.Connect6(address6, static_cast<uint16_t>(port))
                    : !ns.Connect(ntohl(address), static_cast<uint16_t>(port))) {
      // Connect takes the IPv4 address in host order, hence ntohl; a connect refused at once marks
      // the socket failed without waiting.
      log.Print(11, "Obtain(%s: %s): connect() failed with error %d\n", t.id().c_str(), t.Describe(),
                WSAGetLastError());
      t.upstreamFailure = Transaction::kConnectFailed;
      ns.changeState(SocketPipeline::kFailed);
    } else {
      ns.changeState(SocketPipeline::kConnecting);
    }
    e = fresh.get();
    entries_.push_back(std::move(fresh));
    ++total_new_;
  }
  // LoadOn reads weight and use_start, and Admit reads closeDownSocket, so these describe the
  // request now on the connection.
  e->busy = true;
  e->use_start = now;
  e->route = t.route;
  e->closeDownSocket = t.closeDownSocket;
  e->weight = t.weight;
  Msg& resp = t.AttachServerSocket(e->socket.get());
  // A new connect may already have finished and is checked once at once; a reused connected socket
  // lets the response read straight away.
  if (e->socket->state() == SocketPipeline::kConnecting) {
    CheckConnect(t, e->socket.get());
  } else if (e->socket->state() == SocketPipeline::kConnected && resp.state == Msg::kStateNew) {
    resp.state = Msg::kStateReading;
  }
  log.Print(11, "connections=%d (idle=%d busy=%d) _DbgTotalReused=%llu _DbgTotalNew=%llu _DbgTotalFailed=%llu "
                "_DbgTotalFailed2=%llu\n",
            Count(), IdleCount(), BusyCount(), static_cast<unsigned long long>(total_reused_),
            static_cast<unsigned long long>(total_new_), static_cast<unsigned long long>(total_failed_),
            static_cast<unsigned long long>(total_failed2_));
}

// Resolves and chooses in order: empty or backed-off upstream routes fall to the origin, origin
// and parental routes wait for the host lookup, and the route then sets the candidates and port
// before the choice or throttle decides.
bool UpstreamPool::PickDestination(Transaction& t, uint32_t& address, kv::net::Address6& address6, int& port) {
  // An upstream without a first address has no candidate at all: the request would
  // wait for ever, so it goes to the origin server.
  if ((t.route == kRouteAccelerator && settings_.accelerator[0] == 0) ||
      (t.route == kRouteSecondUpstream && second_upstream_[0] == 0)) {
    Log::Get().Print(Log::kAlways, "is$ue: (%s) route %d has no upstream address: sent to the origin server\n",
                     t.id().c_str(), t.route);
    t.route = kRouteOrigin;
  }
  // A health record in back-off sends the request to the origin unless upstream_forced is set.
  if (t.route == kRouteAccelerator && !IsUsable(accelerator_health_)) t.route = kRouteOrigin;
  if (t.route == kRouteSecondUpstream && !IsUsable(second_health_)) t.route = kRouteOrigin;
  const HttpHeaderReq* h = t.ReqHeader();
  std::array<uint32_t, kMaxCandidates> candidates{};
  // Without a request header the port is 80.
  int candidate_port = h ? h->Port() : 80;
  std::array<kv::net::Address6, kMaxLookupAddresses> resolved6{};
  // A parental route also waits for the host to resolve, though only the origin route takes the
  // addresses below.
  if (t.route == kRouteOrigin || t.parentalRoute) {
    std::array<uint32_t, kMaxLookupAddresses> resolved{};
    int error = 0;
    const std::string host = h ? h->Host() : std::string();
    // Still resolving: false, and the transaction asks again on a later pass.
    if (!resolver_.resolve(host, resolved, resolved6, error)) return false;
    // IPv6 addresses come only for a name without IPv4 ones (or an IPv6 literal).
    const bool only_ipv6 = resolved6[0] != kv::net::Address6{};
    if (t.route == kRouteOrigin && error == 0 && (resolved[0] != 0 || only_ipv6) &&
        !OwnAddress::IsLiteralOrLoopbackName(host) && !DropLoopback(resolved, resolved6)) {
      // A name that leads only to this computer (a hostile name server's answer) would
      // let pages reach services that listen on loopback alone.
      Log::Get().Print(11, "(%s) %s resolves to this computer: refused\n", t.id().c_str(), host.c_str());
      candidates[0] = kLookupFailedAddress;
      // Obtain sees this port and fails the socket with kLoopbackRefused.
      candidate_port = kLoopbackRefusedPort;
    } else if (t.route == kRouteOrigin && !only_ipv6) {
      if (error != 0 || resolved[0] == 0) {
        candidates[0] = kLookupFailedAddress;
        // Port -1 is out of range, so Obtain fails the socket with kUnresolved.
        candidate_port = -1;
      } else {
        candidates = resolved;
      }
    }
  }
  // Non-origin routes replace the candidates; the origin route keeps the resolved addresses.
  switch (t.route) {
    case kRouteSecondUpstream:
      candidates = second_upstream_;
      break;
    case kRouteReported:
      // Only slot 0 is set; the others are still zero, so there is one candidate.
      candidates[0] = t.reportedDestination.address;
      candidate_port = t.reportedDestination.port;
      break;
    case kRouteAccelerator:
      candidates = settings_.accelerator;
      candidate_port = settings_.accelerator_port;
      break;
    default:
      break;
  }
  ChoiceRequest r;
  r.route = t.route;
  r.closeDownSocket = t.closeDownSocket;
  r.hasBody = t.hasBody;
  r.mayShare = t.mayShare;
  r.weight = t.weight;
  r.failed_address = t.failedAddress;
  // When DropLoopback has emptied resolved6, this is skipped and the refused case reaches Choose
  // with the failure address.
  if (t.route == kRouteOrigin && resolved6[0] != kv::net::Address6{}) {
    // The first IPv6 address, without the choice among candidates; the throttle holds.
    const kv::net::Address6& chosen = resolved6[0];
    // With IPv4 address 0, HasIdle matches only the IPv6 entries to this address.
    const bool idle = !r.hasBody && HasIdle(0, candidate_port, chosen);
    if (!Admit(r, candidate_port, [&](const PoolEntry& e) { return e.address6 == chosen; }, idle)) return false;
    address = 0;
    address6 = chosen;
    port = candidate_port;
    return true;
  }
  ServerChoice c = Choose(r, candidates, candidate_port);
  if (!c.go) return false;
  address = c.address;
  port = candidate_port;
  return true;
}

// Sums the weights of busy entries started within the last 6 s; address 0 counts every endpoint
// and port. Example: busy weights 1 and 1.5 started 2 s ago and one started 7 s ago give 2.5.
double UpstreamPool::LoadOn(uint32_t address, int port, uint64_t now) const {
  double load = 0;
  for (const auto& e : entries_) {
    if (!e->busy || now - e->use_start >= kLoadWindowMs) continue;
    if (address != 0 && (e->address != address || e->port != port)) continue;
    load += e->weight;
  }
  return load;
}

// Both families must match, so an IPv4 query (address6 all zero) never matches an IPv6 entry.
bool UpstreamPool::HasIdle(uint32_t address, int port, const kv::net::Address6& address6) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
    return !e->busy && e->address == address && e->address6 == address6 && e->port == port;
  });
}

ServerChoice UpstreamPool::Choose(const ChoiceRequest& r, const std::array<uint32_t, kMaxCandidates>& candidates,
                                  int port) const {
  const uint64_t now = TickMs();
  int n = 1;
  // Only accelerator or shareable requests spread over several addresses: turbo 2 counts the first
  // two non-zero candidates, turbo 9 is clamped to four.
  if (r.route == kRouteAccelerator || r.mayShare) n = std::clamp(settings_.turbo, 1, kMaxCandidates);
  // The candidates that count: a prefix of the list (no allocation, as requests that
  // wait ask again every pass).
  size_t count = 0;
  while (count < static_cast<size_t>(n) && candidates[count] != 0) ++count;
  const std::span<const uint32_t> counted(candidates.data(), count);
  ServerChoice c;
  // No candidate: go stays false and the request waits.
  if (counted.empty()) return c;

  // After a failure the first other candidate is taken; if the list holds only the failed address,
  // it is reused while its load is below 6.01, otherwise the request waits.
  if (r.failed_address != 0) {
    auto other = std::find_if(counted.begin(), counted.end(), [&](uint32_t a) { return a != r.failed_address; });
    if (other != counted.end()) {
      c.address = *other;
    } else if (LoadOn(r.failed_address, port, now) < kFailedAddressLoad) {
      c.address = r.failed_address;
    } else {
      return c;
    }
  } else {
    // Score is -2 times load, plus 6 for an idle connection to a request without a body. Example:
    // A with load 2 and an idle one scores 2, B with load 0 scores 0, so A wins; ties keep the
    // earlier candidate.
    double best = 0;
    for (size_t i = 0; i < counted.size(); ++i) {
      double score = -2 * LoadOn(counted[i], port, now);
      if (!r.hasBody && HasIdle(counted[i], port)) score += 6;
      if (i == 0 || score > best) {
        best = score;
        c.address = counted[i];
      }
    }
  }

  const bool idle_chosen = !r.hasBody && HasIdle(c.address, port);
  // Entries count for the throttle when their IPv4 address is among the counted candidates.
  auto is_candidate = [&](const PoolEntry& e) {
    return std::find(counted.begin(), counted.end(), e.address) != counted.end();
  };
  c.go = Admit(r, port, is_candidate, idle_chosen);
  return c;
}

template <class Counted>
bool UpstreamPool::Admit(const ChoiceRequest& r, int port, Counted counted, bool idle_chosen) const {
  const uint64_t now = TickMs();
  int r5 = 0;
  int recent = 0;
  for (const auto& e : entries_) {
    if (!e->busy) continue;
    if (now - e->use_start < kThrottleWindowMs) ++r5;
    if (now - e->use_start < kRecentStartMs) ++recent;
  }
  const int limit = settings_.conn_limit;
  if (r5 <= limit && r.weight < 1.01) return true;
  if (r5 >= limit * 9 / 10) return false;
  double bonus = recent == 0 ? 3.0 : recent == 1 ? 1.0 : 0.0;
  int reusable = 0;
  for (const auto& e : entries_) {
    // Reusable means idle, or busy without closeDownSocket, on a candidate at this port; none
    // gives +2, one or two in all give +1.
    if (!counted(*e) || e->port != port) continue;
    if (!e->busy || !e->closeDownSocket) ++reusable;
  }
  if (reusable == 0) {
    bonus += 2;
  } else if (reusable + (r.closeDownSocket ? 0 : 1) <= 2) {
    bonus += 1;
  }
  if (idle_chosen) bonus += 1.15;
  return settings_.capacity + bonus >= r.weight + LoadOn(0, port, now);
}

// A zero-timeout poll tests each matching idle entry; a readable or failed socket, a failed poll
// or a socket not connected drops the entry, and i stays put after the erase. Returns the first
// one that passes.
PoolEntry* UpstreamPool::TakeHealthyIdle(uint32_t address, int port, const kv::net::Address6& address6) {
  for (size_t i = 0; i < entries_.size();) {
    PoolEntry* e = entries_[i].get();
    if (e->busy || e->address != address || e->address6 != address6 || e->port != port) {
      ++i;
      continue;
    }
    kv::net::PollEntry p;
    p.socket = e->socket->handle();
    p.want_read = true;
    auto r = kv::net::Poll(std::span<kv::net::PollEntry>(&p, 1), std::chrono::milliseconds(0));
    if (r && !p.readable && !p.failed && e->socket->state() == SocketPipeline::kConnected) return e;
    // The server closed it or sent bytes nobody asked for.
    e->socket->Close();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return nullptr;
}

void UpstreamPool::Release(SocketPipeline* socket, bool hard) {
  Log& log = Log::Get();
  // A socket without an entry was already dropped; nothing is done.
  PoolEntry* e = Find(socket);
  if (!e) {
    log.Print(11, "Release(): closed but not erasen\n");
    return;
  }
  log.Print(11, "Release(%d, %s/%s)\n", socket->handle(), DottedAddress(e->address).c_str(), hard ? "hard" : "soft");
  e->busy = false;
  // use_start is restamped so Housekeeping measures idle time from the release.
  e->use_start = TickMs();
  // updateIfNotConnected reads uses 0 as a connection on its first request.
  ++e->uses;
  const int s = socket->state();
  // A soft release keeps the entry idle unless the peer closed it, it failed or it never finished
  // connecting.
  if (!hard && s != SocketPipeline::kClosedByPeer && s != SocketPipeline::kFailed && s != SocketPipeline::kConnecting) {
    return;
  }
  if (hard) {
    socket->CloseHard();
  } else {
    socket->Close();
  }
  // Whether hard or soft, a closed connection leaves the pool, which frees its socket.
  Erase(e);
}

bool UpstreamPool::updateIfNotConnected(Transaction& t) {
  Msg* req = t.req();
  Msg* resp = t.resp();
  SocketPipeline* s = t.ServerSocket();
  // Only a GET or HEAD whose request was completely handed to sending and whose connection closed
  // or failed qualifies.
  if (!req || !resp || !s || !t.isGetOrHead) return false;
  if (s->state() != SocketPipeline::kClosedByPeer && s->state() != SocketPipeline::kFailed) return false;
  if (req->state != Msg::kStateComplete || req->header_pending || !req->sending) return false;
  SliceLast* out = nullptr;
  DesignSlice** out_slot = nullptr;
  // Looks for the first last-stage slice among stages 1 up; one that still holds output means the
  // request is not fully sent.
  for (int n = 1; n < kStageCount; ++n) {
    DesignSlice** slot = req->StageSlot(n);
    if (slot && *slot && (out = (*slot)->AsLast()) != nullptr) {
      out_slot = slot;
      break;
    }
  }
  if (!out || out->HasPending()) return false;
  PoolEntry* e = Find(s);
  if (!e) return false;
  SliceZero* rz = resp->Receive();
  // Any received byte means the answer has started, so the request is not sent again.
  if (rz && rz->Received() > 0) return false;
  const HttpHeaderReq* h = t.ReqHeader();
  // uses is 0 until the first Release, so this is a connection that served no request before.
  if (e->uses == 0) {
    // A new connection that the accelerator took and closed without a word failed like
    // a connect: the request goes again once, then to the origin as the fallback says.
    if (t.route != kRouteAccelerator || !IsAccelerator(e->address)) return false;
    int subkind = 0;
    const int kind = KindOf(t, &subkind);
    NoteResult(e->address, false, kind, subkind);
    if (t.failedAddress != 0) {
      if (!settings_.fallback) return false;
      t.route = kRouteOrigin;
      ++total_failed2_;
    } else {
      ++total_failed_;
    }
    t.failedAddress = e->address;
    Log::Get().Print(11, "updateIfNotConnected(%s): closed by the accelerator without an answer (%s): uri=%s\n",
                     t.id().c_str(), Which(t), h ? h->Url().c_str() : "");
  } else {
    Log::Get().Print(11, "updateIfNotConnected(%s): uri=%s, socket=%d\n", t.id().c_str(), h ? h->Url().c_str() : "",
                     s->handle());
    // A reused connection died: the retry must open a new one rather than take another idle one.
    t.newConnectionOnly = true;
  }
  // Rewinds the transaction: the socket goes, the send counters and response state restart, and a
  // fresh last slice holding the header text replaces the old one, which the slot owns.
  resp->DetachSocket();
  Release(s, true);
  t.requestBytesSent = 0;
  t.requestSentAt = 0;
  resp->state = Msg::kStateNew;
  delete *out_slot;
  *out_slot = new SliceLast(h ? h->Text() : std::string());
  req->header_pending = true;
  req->sending = false;
  return true;
}

// A result on an accelerator or second-upstream address goes to its record; a success elsewhere
// tells both records another server was reached, and a failure elsewhere is not recorded.
void UpstreamPool::NoteResult(uint32_t address, bool success, int kind, int subkind) {
  const uint64_t now = TickMs();
  UpstreamHealth* health = nullptr;
  if (IsAccelerator(address)) {
    health = &accelerator_health_;
  } else if (IsSecondUpstream(address)) {
    health = &second_health_;
  }
  if (!health) {
    if (success) {
      accelerator_health_.NoteOtherServerReached();
      second_health_.NoteOtherServerReached();
    }
    return;
  }
  if (success) {
    health->NoteSuccess(settings_.reliable, now);
  } else {
    health->NoteFailure(settings_.reliable, kind, subkind, now);
  }
}

bool UpstreamPool::IsUsable(const UpstreamHealth& health) const {
  // upstream_forced overrides any back-off.
  return settings_.upstream_forced || health.IsUsable(TickMs());
}

// First pass: idle entries go after 20 min, or after 3 min when another idle entry has the same
// address and port. Two such entries idle 4 min: the first is dropped, then the second has no twin
// left and stays.
void UpstreamPool::Housekeeping() {
  const uint64_t now = TickMs();
  last_housekeeping_ = now;
  for (size_t i = 0; i < entries_.size();) {
    PoolEntry* e = entries_[i].get();
    bool drop = false;
    if (!e->busy) {
      const uint64_t idle = now - e->use_start;
      bool twin = false;
      for (const auto& o : entries_) {
        if (o.get() != e && !o->busy && o->address == e->address && o->port == e->port) twin = true;
      }
      drop = idle > kIdleLimitMs || (twin && idle > kSecondIdleLimitMs);
    }
    if (drop) {
      e->socket->Close();
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // polls and idle are parallel by index, so polls[i] belongs to idle[i].
  std::vector<kv::net::PollEntry> polls;
  std::vector<PoolEntry*> idle;
  for (auto& e : entries_) {
    if (e->busy || !e->socket->IsOpen()) continue;
    kv::net::PollEntry p;
    p.socket = e->socket->handle();
    p.want_read = true;
    polls.push_back(p);
    idle.push_back(e.get());
  }
  if (polls.empty()) return;
  // A failed poll leaves every idle connection in place.
  if (!kv::net::Poll(polls, std::chrono::milliseconds(0))) return;
  for (size_t i = 0; i < polls.size(); ++i) {
    if (!polls[i].readable && !polls[i].failed) continue;
    idle[i]->socket->Close();
    Erase(idle[i]);
  }
}

// Nothing when the interval is 0 or no lookup is given; the first call always looks up, later ones
// only after the interval.
void UpstreamPool::RefreshSecondUpstream(const TrueHostLookup& lookup) {
  const uint64_t interval = settings_.second_refresh_ms;
  if (interval == 0 || !lookup) return;
  const uint64_t now = TickMs();
  if (second_refreshed_ && now - last_second_refresh_ < interval) return;
  second_refreshed_ = true;
  last_second_refresh_ = now;
  Log& log = Log::Get();
  uint32_t** table = nullptr;
  // Two attempts at most, stopping once the first address is non-zero.
  for (int attempt = 0; attempt < 2 && !(table && table[0] && *table[0] != 0); ++attempt) {
    table = lookup(settings_.second_host.c_str());
  }
  // An empty answer or a loopback first address keeps the previous list.
  if (!table || !table[0] || *table[0] == 0) {
    log.Print(Log::kAlways, "is$ue: GetTrueHostByName() returned NULL\n");
    return;
  }
  if (*table[0] == htonl(INADDR_LOOPBACK)) {
    log.Print(Log::kAlways, "is$ue: GetTrueHostByName() returned 127.0.0.1\n");
    return;
  }
  // fresh starts zeroed, so an answer with fewer than four addresses clears the rest of the old
  // list.
  std::array<uint32_t, kMaxCandidates> fresh{};
  for (int i = 0; i < kMaxCandidates && table[i] && *table[i] != 0; ++i) {
    fresh[static_cast<size_t>(i)] = *table[i];
    log.Print(86, "GetTrueHostByName() %d: %s\n", i, DottedAddress(*table[i]).c_str());
  }
  second_upstream_ = fresh;
}

// Appends the open sockets still connecting, watched for writability, which is how a non-blocking
// connect signals completion; the caller's entries are kept.
void UpstreamPool::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  for (const auto& e : entries_) {
    if (e->socket->state() != SocketPipeline::kConnecting || !e->socket->IsOpen()) continue;
    kv::net::PollEntry p;
    p.socket = e->socket->handle();
    p.want_write = true;
    entries.push_back(p);
  }
}
