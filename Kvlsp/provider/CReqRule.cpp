/*
 * Implements the matching and tracing shared by every rule. CSockReqInfo holds the process, port,
 * address and socket-type tests, each switched on by a bit in flags, and a test whose bit is clear
 * passes. The setters parse ';'-separated text into the lists and set the test's bit. CReqRule
 * combines the tests into whole-socket and connect-time checks. Tracing builds text records: a
 * dashed rule, type and time, then fields, user and application, and optionally the data.
 */
#include "CReqRule.h"

#include <sys/socket.h>

#include <charconv>

#include "RuleServices.h"
#include "SocketServices.h"
#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/SystemInfo.h"

namespace kvlsp {

namespace {

std::atomic<uint32_t>& InfoCounter() {
  // Every info object takes the next id from this one shared counter.
  static std::atomic<uint32_t> counter{0};
  return counter;
}

// A decimal port 1..65535, or 0.
uint16_t ReadPort(std::string_view t) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // There is no empty test here, but from_chars fails on empty text, so "" still gives 0.
  if (ec != std::errc() || end != t.data() + t.size() || v == 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

template <typename F>
void SplitAt(std::string_view text, char sep, F each) {
  // Empty pieces are skipped, so "a;;b;" yields "a" and "b". When no separator is left, the rest
  // of the text is the last piece.
  while (true) {
    const size_t p = text.find(sep);
    std::string_view piece = text.substr(0, p);
    if (!piece.empty()) each(piece);
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
}

}  // namespace

CSockReqInfo::CSockReqInfo() : id_(InfoCounter().fetch_add(1)) {}

bool CSockReqInfo::MatchesProcess(std::string_view name) const {
  if ((flags & kProcessTest) == 0) return true;
  const std::string& self = ProgramFileName();
  // Own means the very string ProgramFileName returns (same data pointer), not merely an equal
  // one. Only that case is cached, so other names are tested afresh each time.
  const bool own = name.data() == self.data() && name.size() == self.size();
  if (own) {
    const int8_t known = ownAnswer_.load(std::memory_order_relaxed);
    // ownAnswer_ is -1 until an answer is computed; SetProcesses and SetNegated reset it.
    if (known >= 0) return known != 0;
  }
  // A "*" list makes any name a member; otherwise the first SameProgram hit ends the loop.
  // ApplyMode then applies the list's mode, which SetNegated(0) sets to kNotListed.
  bool member = processes.any;
  for (size_t i = 0; !member && i < processes.names.size(); ++i) member = SameProgram(processes.names[i], name);
  const bool answer = RangeList<uint16_t>::ApplyMode(processes.mode, member);
  if (own) ownAnswer_.store(answer ? 1 : 0, std::memory_order_relaxed);
  return answer;
}

void CSockReqInfo::SetProcesses(std::string_view text) {
  // The cached answer is dropped first because the list changes. Names are appended, so repeated
  // calls add to the list.
  ownAnswer_.store(-1, std::memory_order_relaxed);
  if (text == "*") {
    processes.any = true;
  } else {
    SplitAt(text, ';', [&](std::string_view p) { processes.names.emplace_back(p); });
  }
  flags |= kProcessTest;
}

void CSockReqInfo::SetPorts(std::string_view text) {
  SplitAt(text, ';', [&](std::string_view p) {
    const size_t dash = p.find('-');
    Range<uint16_t> r;
    r.low = ReadPort(p.substr(0, dash));
    // A piece without '-' is a single port, and "1000-2000" is a range. A piece with either end
    // unreadable or 0, like "80-" or "x", is dropped. The flag is set even when no range survives.
    r.high = dash == std::string_view::npos ? r.low : ReadPort(p.substr(dash + 1));
    if (r.low != 0 && r.high != 0) remotePorts.ranges.push_back(r);
  });
  flags |= kRemotePortTest;
}

void CSockReqInfo::SetLocalNetMask(uint32_t mask) {
  localNetMask = mask;
  flags |= kLocalNetMask;
}

void CSockReqInfo::SetSocketType(uint32_t sense, uint32_t type) {
  socketTypeSense = sense;
  socketType = type;
  flags |= kSocketTypeTest;
}

void CSockReqInfo::SetNegated(int index) {
  ownAnswer_.store(-1, std::memory_order_relaxed);
  switch (index) {
    case 0: processes.mode = kNotListed; break;
    case 1: localPorts.mode = kNotListed; break;
    case 2: remotePorts.mode = kNotListed; break;
    case 3: localAddrs.mode = kNotListed; break;
    case 4: remoteAddrs.mode = kNotListed; break;
    // Index 6 clears the sense, so MatchesSocketType then passes every type except the configured
    // one. Index 5 and any other value change nothing.
    case 6: socketTypeSense = 0; break;
    default: break;
  }
}

std::atomic<uint32_t>& CReqRule::SerialCounter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

CReqRule::CReqRule() : serial_(SerialCounter().fetch_add(1)) {}

void CReqRule::SetSerial(uint32_t serial) {
  serial_ = serial;
  // Adding serial + 1 leaves the counter at least serial + 1, so rules built afterwards get higher
  // serials. For example, counter 2 and serial 101 leave 104.
  SerialCounter().fetch_add(serial + 1);
}

bool CReqRule::MatchesCurrentProcess() const { return MatchesProcess(ProgramFileName()); }

bool CReqRule::Matches(std::string_view name, const CSockAddr& to) {
  // Only the process and the destination port are tested here; socket type, addresses and the
  // enabled state are not.
  return MatchesProcess(name) && MatchesRemotePort(PortOf(to));
}

bool CReqRule::MatchesSocket(SOCKET s) const {
  // The process test comes last, after the socket tests have passed.
  return IsEnabled() && MatchesSocketType(s) && MatchesLocalPortOf(s) && MatchesRemotePortOf(s) &&
         MatchesLocalAddrOf(s) && MatchesRemoteAddrOf(s) && MatchesCurrentProcess();
}

bool CReqRule::MatchesConnect(SOCKET s, const CSockAddr& to) const {
  // The remote port and address come from `to` rather than from the socket, and the local ones are
  // not tested.
  return IsEnabled() && MatchesSocketType(s) && MatchesRemotePort(PortOf(to)) && MatchesRemoteAddr(to.Address()) &&
         MatchesCurrentProcess();
}

bool CReqRule::MatchesLocalPortOf(SOCKET s) const {
  if ((flags & kLocalPortTest) == 0) return true;
  const uint16_t p = GetLocalPort(s);
  // A port of 0 read from the socket fails an enabled test instead of passing it; the address
  // tests below do the same with 0.
  return p != 0 && localPorts.Test(p);
}
bool CReqRule::MatchesLocalPort(uint16_t port) const {
  return (flags & kLocalPortTest) == 0 || localPorts.Test(port);
}
bool CReqRule::MatchesRemotePortOf(SOCKET s) const {
  if ((flags & kRemotePortTest) == 0) return true;
  const uint16_t p = GetPeerPort(s);
  return p != 0 && remotePorts.Test(p);
}
bool CReqRule::MatchesRemotePort(uint16_t port) const {
  return (flags & kRemotePortTest) == 0 || remotePorts.Test(port);
}
bool CReqRule::MatchesLocalAddrOf(SOCKET s) const {
  if ((flags & kLocalAddrTest) == 0) return true;
  const uint32_t a = GetLocalAddr(s);
  return a != 0 && localAddrs.Test(a);
}
bool CReqRule::MatchesLocalAddr(uint32_t addr) const {
  return (flags & kLocalAddrTest) == 0 || localAddrs.Test(addr);
}
bool CReqRule::MatchesRemoteAddrOf(SOCKET s) const {
  if ((flags & kRemoteAddrTest) == 0) return true;
  const uint32_t a = GetPeerAddr(s);
  return a != 0 && remoteAddrs.Test(a);
}
bool CReqRule::MatchesRemoteAddr(uint32_t addr) const {
  return (flags & kRemoteAddrTest) == 0 || remoteAddrs.Test(addr);
}

bool CReqRule::MatchesSocketType(SOCKET s) const {
  if ((flags & kSocketTypeTest) == 0) return true;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  // socketType indexes kTypes from 1 to 3; any other value fails the test outright, even with the
  // sense cleared.
  if (socketType < 1 || socketType > 3) return false;
  static constexpr int kTypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
  const bool same = type == kTypes[socketType];
  // A nonzero sense requires the configured type and zero requires any other, so type 1 with sense
  // 1 passes stream sockets only.
  return socketTypeSense != 0 ? same : !same;
}

namespace {

std::string RecordStart(std::string_view type) {
  // Each record starts on a new line with a rule of 53 dashes, then its type and the local time
  // stamp.
  std::string r = "\r\n" + std::string(53, '-') + "\r\n";
  r.append(type).append("\r\n");
  r.append(LocalTimeStamp()).append("\r\n");
  return r;
}

void RecordEnd(std::string& r, std::string_view comment) {
  r.append("User Name:\t").append(UserName()).append("\r\n");
  std::string path;
  try {
    // A failure to get the module path leaves the Application field empty rather than dropping the
    // record.
    path = CFilePath::FromModule(nullptr).GetPath();
  } catch (...) {
  }
  r.append("Application:\t").append(path).append("\r\n");
  if (!comment.empty()) r.append("Comment:\t").append(comment).append("\r\n");
}

}  // namespace

std::string CReqRule::ConnectRecord(const CSockAddr& to, std::string_view comment) {
  std::string r = RecordStart("Connect");
  r.append("Destination:\t").append(AddressText(to)).append("\r\n");
  RecordEnd(r, comment);
  return r;
}

std::string CReqRule::DataRecord(SOCKET s, const CSockAddr& peer, std::string_view data, std::string_view type,
                                 std::string_view comment) const {
  std::string r = RecordStart(type);
  r.append("Peer:\t").append(AddressText(peer)).append("\r\n");
  r.append("Host:\t").append(LocalAddressText(s)).append("\r\n");
  r.append("Type:\t").append(SocketTypeName(s)).append("\r\n");
  RecordEnd(r, comment);
  bool withData = traceData && !data.empty();
  // With traceDataOnlyOnPorts set, the data is kept only when the peer's port is in tracePorts, so
  // an empty tracePorts drops it.
  if (withData && traceDataOnlyOnPorts) {
    withData = false;
    for (uint16_t p : tracePorts) withData = withData || p == PortOf(peer);
  }
  if (withData) {
    r.append("Begin \"").append(type).append("\" data\r\n");
    r.append(data).append("\r\n");
    r.append("End \"").append(type).append("\" data\r\n");
  }
  return r;
}

void CReqRule::WriteRecord(const std::string& record) {
  // traceLock_ serialises the writes, so records from several threads are not interleaved.
  std::lock_guard<std::mutex> l(traceLock_);
  logger_.Write(record);
}

void CReqRule::TraceConnect(const CSockAddr& to, std::string_view comment) {
  // Connections are traced by traceConnections alone, while the other traces need traceOn.
  if (traceConnections) WriteRecord(ConnectRecord(to, comment));
}

void CReqRule::TraceAccept(SOCKET s, std::string_view comment) {
  if (!traceOn) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &len);
  // When From cannot parse what getpeername returned, the Peer field is left empty.
  auto from = CSockAddr::From(reinterpret_cast<const sockaddr*>(&peer), static_cast<int>(len));
  std::string r = RecordStart("Accept");
  r.append("Peer:\t").append(from ? AddressText(*from) : std::string()).append("\r\n");
  r.append("Host:\t").append(LocalAddressText(s)).append("\r\n");
  RecordEnd(r, comment);
  WriteRecord(r);
}

void CReqRule::Trace(SOCKET s, std::string_view data, std::string_view type, std::string_view comment) {
  if (!traceOn) return;
  // The peer is the destination stored at connect, not one queried from the socket.
  WriteRecord(DataRecord(s, GetSocketDestination(s), data, type, comment));
}

void CReqRule::TraceWsaBufs(SOCKET s, const WSABUF* buffers, DWORD count, size_t total, std::string_view type,
                            std::string_view comment) {
  if (!traceOn) return;
  // The buffers are joined into one string, up to the given total, before the record is built.
  Trace(s, JoinBuffers(buffers, count, total), type, comment);
}

}  // namespace kvlsp
