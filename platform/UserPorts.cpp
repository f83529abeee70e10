#include "platform/UserPorts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/NetSocket.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "platform/SocketOwner.h"

namespace kv {
namespace {

constexpr const char* kProxyPortValue = "ProxyPort";
constexpr const char* kPassThroughPortValue = "PassThroughPort";
constexpr const char* kClaimsFolderName = "ports";

std::optional<uint16_t> PortValue(const RegistryKey& key, const char* name) {
  auto v = key.GetDword(name);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<PortPair> ReadPair(RegistryHive hive) {
  auto key = RegistryKey::Open(hive, ProductKeyPath());
  if (!key) return std::nullopt;
  auto proxy = PortValue(*key, kProxyPortValue);
  auto pass = PortValue(*key, kPassThroughPortValue);
  if (!proxy || !pass || *proxy == *pass) return std::nullopt;
  return PortPair{*proxy, *pass};
}

enum class Claim {
  kNone,    // no file: nobody claimed the port
  kOwn,     // the caller's
  kOthers,  // another user's (or something that is no claim of the caller's)
};

Claim ClaimOf(const std::filesystem::path& claims, uint16_t port) {
  if (claims.empty()) return Claim::kNone;
  struct stat st {};
  if (::lstat((claims / std::to_string(port)).c_str(), &st) != 0) return errno == ENOENT ? Claim::kNone : Claim::kOthers;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() ? Claim::kOwn : Claim::kOthers;
}

// Whether another user's program listens on the port: a port that cannot be bound is
// taken unless the kernel's table names the caller as its listener.
bool HeldByOthers(uint16_t port) {
  auto s = net::CreateTcpSocket();
  if (!s) return false;
  (void)net::SetReuseAddress(*s);
  const std::error_code bound = net::Bind(*s, {net::kLoopbackAddress, port});
  (void)net::Close(*s);
  if (!bound) return false;
  auto owner = net::ListenerOwner(port);
  return !owner || *owner != ::geteuid();
}

bool IsOthers(const std::filesystem::path& claims, uint16_t port) {
  return ClaimOf(claims, port) == Claim::kOthers || HeldByOthers(port);
}

enum class ClaimResult { kClaimed, kLost, kCannot };

// Makes the caller's file for the port. kLost when another user's came first.
ClaimResult ClaimPort(const std::filesystem::path& claims, uint16_t port) {
  const std::string file = (claims / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The folder's default group or a umask must not change what others may read.
    (void)::fchmod(fd, 0644);
    ::close(fd);
    return ClaimResult::kClaimed;
  }
  if (errno == EEXIST) return ClaimOf(claims, port) == Claim::kOwn ? ClaimResult::kClaimed : ClaimResult::kLost;
  return ClaimResult::kCannot;
}

void ReleasePort(const std::filesystem::path& claims, uint16_t port) {
  if (ClaimOf(claims, port) == Claim::kOwn) (void)::unlink((claims / std::to_string(port)).c_str());
}

// Claims both ports; kLost (and nothing kept) when another user has either.
ClaimResult ClaimPair(const std::filesystem::path& claims, const PortPair& pair) {
  if (claims.empty()) return ClaimResult::kCannot;
  const bool had_proxy = ClaimOf(claims, pair.proxy) == Claim::kOwn;
  const ClaimResult first = ClaimPort(claims, pair.proxy);
  if (first != ClaimResult::kClaimed) return first;
  const ClaimResult second = ClaimPort(claims, pair.passThrough);
  if (second == ClaimResult::kLost && !had_proxy) ReleasePort(claims, pair.proxy);
  return second;
}

bool EnvironmentSetsPorts() {
  for (const char* name : {"KV_PROXY_PORT", "KV_PASSTHROUGH_PORT"}) {
    const char* v = std::getenv(name);
    if (v && ParsePort(v)) return true;
  }
  return false;
}

}  // namespace

std::optional<PortPair> UserPorts::Recorded() {
  // Only from a hive of the running user's own that is there already: opening one makes
  // it (and SQLite's files beside it), which a program run with another user's KV_ROOT
  // must not leave in that user's folder.
  struct stat st {};
  const std::filesystem::path file = UserStateFolderPlace() / "registry.db";
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return ReadPair(RegistryHive::CurrentUser);
}

PortPair UserPorts::Configured() {
  PortPair pair{kDefaultProxyPort, kDefaultPassThroughPort};
  if (auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath())) {
    if (auto v = PortValue(*key, kProxyPortValue)) pair.proxy = *v;
    if (auto v = PortValue(*key, kPassThroughPortValue)) pair.passThrough = *v;
  }
  return pair;
}

std::filesystem::path UserPorts::ClaimsFolder() {
  if (!MachineWideInstalled()) return {};
  const std::filesystem::path folder = MachineStateFolder() / kClaimsFolderName;
  struct stat st {};
  // Root's folder, where nobody may take away another's file.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || !(st.st_mode & S_ISVTX))
    return {};
  return folder;
}

Result<TakenPorts> UserPorts::Choose(PortPair configured, std::optional<PortPair> recorded,
                                     const std::filesystem::path& claims) {
  const PortPair before = recorded ? *recorded : configured;
  if (recorded) {
    if (ClaimOf(claims, recorded->proxy) != Claim::kOthers && ClaimOf(claims, recorded->passThrough) != Claim::kOthers) {
      const ClaimResult claim = ClaimPair(claims, *recorded);
      if (claim != ClaimResult::kLost) return TakenPorts{*recorded, false, claim == ClaimResult::kClaimed};
    }
    // Another user's now: the caller's own files of it go, and a pair of the caller's own is chosen.
    ReleasePort(claims, recorded->proxy);
    ReleasePort(claims, recorded->passThrough);
  }
  for (int step = 0; step <= kMaxSteps; ++step) {
    const uint32_t proxy = configured.proxy + static_cast<uint32_t>(step);
    const uint32_t pass = configured.passThrough + static_cast<uint32_t>(step);
    if (proxy > 65535 || pass > 65535) break;
    const PortPair pair{static_cast<uint16_t>(proxy), static_cast<uint16_t>(pass)};
    if (pair.proxy == pair.passThrough || IsOthers(claims, pair.proxy) || IsOthers(claims, pair.passThrough)) continue;
    const ClaimResult claim = ClaimPair(claims, pair);
    if (claim == ClaimResult::kLost) continue;
    return TakenPorts{pair, pair != before, claim == ClaimResult::kClaimed};
  }
  return std::make_error_code(std::errc::address_in_use);
}

Result<TakenPorts> UserPorts::Take() {
  if (::geteuid() == 0 || EnvironmentSetsPorts()) {
    const ProductSettings s = ProductSettings::Load();
    return TakenPorts{{s.proxyPort, s.passThroughPort}, false, false};
  }
  const std::optional<PortPair> recorded = Recorded();
  auto taken = Choose(Configured(), recorded, ClaimsFolder());
  if (!taken || (recorded && *recorded == taken->pair)) return taken;
  auto key = RegistryKey::Create(RegistryHive::CurrentUser, ProductKeyPath());
  if (!key) return key.error();
  if (auto ec = key->SetDword(kProxyPortValue, taken->pair.proxy)) return ec;
  if (auto ec = key->SetDword(kPassThroughPortValue, taken->pair.passThrough)) return ec;
  return taken;
}

}  // namespace kv
