#pragma once
// A connection rule: the conditions under which it takes a program's socket, its
// place among other rules (its serial), and its trace records. A rule is at the same
// time a layer, so the operations of the sockets it took can be handed to it.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "IWSP.h"
#include "Kvlsp/support/CLogger.h"
#include "RuleServices.h"

namespace kvlsp {

// List modes: listed values pass (1), everything passes (2), nothing passes (3), the
// values not listed pass (0).
enum ListMode : uint32_t { kNotListed = 0, kListed = 1, kAlways = 2, kNever = 3 };

template <typename T>
struct Range {
  T low = 0;
  T high = 0;
  bool lowExclusive = false;
  bool highExclusive = false;
  bool Holds(T v) const {
    return (lowExclusive ? v > low : v >= low) && (highExclusive ? v < high : v <= high);
  }
};

template <typename T>
struct RangeList {
  std::vector<Range<T>> ranges;
  uint32_t mode = kListed;
  bool any = false;
  bool Test(T v) const {
    bool member = any;
    if (!member) {
      for (const auto& r : ranges) {
        if (r.Holds(v)) {
          member = true;
          break;
        }
      }
    }
    return ApplyMode(mode, member);
  }
  static bool ApplyMode(uint32_t mode, bool member) {
    switch (mode) {
      case kAlways: return true;
      case kNever: return false;
      case kListed: return member;
      default: return !member;
    }
  }
};

class CSockReqInfo {
 public:
  enum Flag : uint32_t {
    kProcessTest = 0x01,
    kLocalPortTest = 0x02,
    kRemotePortTest = 0x04,
    kLocalAddrTest = 0x08,
    kRemoteAddrTest = 0x10,
    kLocalNetMask = 0x20,
    kSocketTypeTest = 0x40,
    kSwitchedOff = 0x80,
  };

  CSockReqInfo();
  virtual ~CSockReqInfo() = default;

  virtual bool MatchesProcess(std::string_view name) const;

  void SetProcesses(std::string_view text);
  // Ports or ranges "a-b" split at ';'; pieces that are not a port 1..65535 are skipped.
  void SetPorts(std::string_view text);
  void SetLocalNetMask(uint32_t mask);
  void SetSocketType(uint32_t sense, uint32_t type);
  // The socket-type test with its sense on: kind 1 stream, 2 datagram, 3 raw sockets.
  // The word is kept, not tested.
  void SetTarget(std::string_view word, uint32_t kind) {
    target_ = word;
    SetSocketType(1, kind);
  }
  const std::string& Target() const { return target_; }
  // Sets one list's mode to 0: 0 processes, 1 local ports, 2 remote ports, 3 local
  // addresses, 4 remote addresses, 6 the socket-type sense.
  void SetNegated(int index);
  void AddLocalAddrRange(const Range<uint32_t>& r) { localAddrs.ranges.push_back(r); }
  void AddRemoteAddrRange(const Range<uint32_t>& r) { remoteAddrs.ranges.push_back(r); }
  void SwitchOff() { flags |= kSwitchedOff; }

  uint32_t Id() const { return id_; }
  uint32_t LocalNetMask() const { return localNetMask; }

 protected:
  struct ProcessList {
    std::vector<std::string> names;
    uint32_t mode = kListed;
    bool any = false;
  } processes;
  RangeList<uint16_t> localPorts, remotePorts;
  RangeList<uint32_t> localAddrs, remoteAddrs;
  uint32_t localNetMask = 0xFFFFFF00;
  uint32_t socketTypeSense = 1;
  uint32_t socketType = 0;
  uint32_t flags = 0;

 private:
  uint32_t id_;
  std::string target_;
  // The answer of the process test for this program's own name, which does not change:
  // -1 not known yet.
  mutable std::atomic<int8_t> ownAnswer_{-1};
};

class CReqRule : public CSockReqInfo, public CWSP {
 public:
  CReqRule();
  ~CReqRule() override = default;

  // Receive notices of sockets no rule owns; the base does nothing.
  virtual void OnRecv(SOCKET, WSABUF*, DWORD, DWORD*, DWORD*, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE,
                      WSATHREADID*, int*) {}
  bool MatchesCurrentProcess() const;
  // Program and destination: base, the program and the destination port.
  virtual bool Matches(std::string_view name, const CSockAddr& to);
  bool MatchesSocket(SOCKET s) const;
  bool MatchesConnect(SOCKET s, const CSockAddr& to) const;
  bool MatchesLocalPortOf(SOCKET s) const;
  bool MatchesLocalPort(uint16_t port) const;
  bool MatchesRemotePortOf(SOCKET s) const;
  bool MatchesRemotePort(uint16_t port) const;
  bool MatchesLocalAddrOf(SOCKET s) const;
  bool MatchesLocalAddr(uint32_t addr) const;
  bool MatchesRemoteAddrOf(SOCKET s) const;
  bool MatchesRemoteAddr(uint32_t addr) const;
  bool MatchesSocketType(SOCKET s) const;
  bool IsEnabled() const { return (flags & kSwitchedOff) == 0; }

  uint32_t Serial() const { return serial_; }
  // Gives the rule a fixed serial; rules made later by the counter sort after it.
  void SetSerial(uint32_t serial);

  void SetLogFile(std::string_view name) { logger_.SetFile(name); }
  CLogger& Logger() { return logger_; }

  // Trace switches; all off at construction.
  std::atomic<bool> traceConnections{false};
  std::atomic<bool> traceOn{false};
  std::atomic<bool> traceData{false};
  std::atomic<bool> traceDataOnlyOnPorts{false};
  std::vector<uint16_t> tracePorts;

  // Records (each built whole, then written in one piece under the rule's lock).
  void TraceConnect(const CSockAddr& to, std::string_view comment);
  void TraceAccept(SOCKET s, std::string_view comment);
  void Trace(SOCKET s, std::string_view data, std::string_view type, std::string_view comment);
  void TraceWsaBufs(SOCKET s, const WSABUF* buffers, DWORD count, size_t total, std::string_view type,
                    std::string_view comment);

  // The texts of the records, for the trace and its tests.
  static std::string ConnectRecord(const CSockAddr& to, std::string_view comment);
  std::string DataRecord(SOCKET s, const CSockAddr& peer, std::string_view data, std::string_view type,
                         std::string_view comment) const;

  static std::atomic<uint32_t>& SerialCounter();

  // Held across fork by the layer that owns the rule.
  void LockForFork() override { traceLock_.lock(); }
  void UnlockAfterFork() override { traceLock_.unlock(); }

 protected:
  void WriteRecord(const std::string& record);

 private:
  uint32_t serial_;
  CLogger logger_;
  std::mutex traceLock_;
};

}  // namespace kvlsp
