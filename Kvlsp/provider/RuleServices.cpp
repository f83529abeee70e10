#include "RuleServices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/StringHelpers.h"

namespace kvlsp {

uint16_t PortOf(const sockaddr_in& addr) { return ntohs(addr.sin_port); }
uint32_t AddressOf(const sockaddr_in& addr) { return ntohl(addr.sin_addr.s_addr); }

std::string DottedAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::string AddressText(const sockaddr_in& addr) {
  return DottedAddress(AddressOf(addr)) + ":" + std::to_string(PortOf(addr));
}

bool IsLoopback(uint32_t hostOrder) { return hostOrder == INADDR_LOOPBACK; }

namespace {

struct InterfaceCache {
  std::mutex lock;
  std::chrono::steady_clock::time_point readAt{};
  bool read = false;
  std::vector<uint32_t> addresses;  // host order
};

InterfaceCache& Cache() {
  static auto* cache = new InterfaceCache();
  return *cache;
}

std::vector<uint32_t> InterfaceAddresses() {
  InterfaceCache& c = Cache();
  std::lock_guard<std::mutex> l(c.lock);
  const auto now = std::chrono::steady_clock::now();
  if (!c.read || now - c.readAt >= std::chrono::seconds(1)) {
    c.addresses.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        c.addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
      }
      freeifaddrs(list);
    }
    c.read = true;
    c.readAt = now;
  }
  return c.addresses;
}

}  // namespace

bool IsOnLocalSubnet(uint32_t hostOrder, uint32_t mask) {
  for (uint32_t a : InterfaceAddresses()) {
    if ((a & mask) == (hostOrder & mask)) return true;
  }
  return false;
}

std::string SocketTypeName(SOCKET s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len) != 0) return {};
  switch (type) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "datagramm";
    case SOCK_RAW: return "raw";
    default: return "unknown";
  }
}

std::string LocalAddressText(SOCKET s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
    return {};
  }
  return AddressText(a);
}

std::string ProgramFileName() {
  try {
    return CFilePath::GetHostFileName();
  } catch (...) {
    return {};
  }
}

std::string PreambleProgramName(std::string_view name) {
  std::string out(name.substr(0, 260));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

namespace {
std::string_view WithoutExe(std::string_view n) {
  if (n.size() >= 4 && EqualNoCase(n.substr(n.size() - 4), ".exe")) n.remove_suffix(4);
  return n;
}
}  // namespace

bool SameProgram(std::string_view a, std::string_view b) { return EqualNoCase(WithoutExe(a), WithoutExe(b)); }

std::string JoinBuffers(const WSABUF* buffers, DWORD count, size_t total) {
  std::string out;
  for (DWORD i = 0; i < count && out.size() < total; ++i) {
    if (buffers[i].buf == nullptr) continue;
    out.append(buffers[i].buf, std::min<size_t>(buffers[i].len, total - out.size()));
  }
  return out;
}

size_t CFirstLineScanner::Feed(std::string_view piece) {
  if (done_) return std::string_view::npos;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (++scanned_ > kMaxScan) {
      done_ = true;
      return std::string_view::npos;
    }
    const char c = piece[i];
    if (!started_) {
      if (c == '\r' || c == '\n' || c == '\t' || c == ' ') continue;
      started_ = true;
    }
    if (lastCr_ && c == '\n') {
      done_ = true;
      return i + 1;
    }
    lastCr_ = c == '\r';
  }
  return std::string_view::npos;
}

}  // namespace kvlsp
