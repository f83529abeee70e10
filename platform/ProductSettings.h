#pragma once
// Settings of the platform layer itself: values of the product key in
// HKEY_LOCAL_MACHINE ("SOFTWARE\tolvenmarkgate_accel"), each overridden by an
// environment variable when that is set (tests use the variables; a bad variable is
// ignored and the value below it counts). Once the machine-wide places are installed,
// all of them live in the machine hive, which only root writes (platform/RegistryHives.h).
// The two ports there are the configured pair; a user's own pair, recorded in that
// user's HKEY_CURRENT_USER product key (platform/UserPorts.h), holds over it.
//
//   value             type       default      variable              meaning
//   "LogEnabled"      REG_DWORD  0            KV_LOG                the proxy's log switch
//   "LogFlush"        REG_DWORD  0            KV_LOG_FLUSH          flush the log after every write
//   "LogLevels"       REG_SZ     see below    KV_LOG                the level table, as a level list
//   "ConfigUrl"       REG_SZ     kDefaultConfigUrl  KV_CONFIG_URL   the service's configuration address
//   "ProxyPort"       REG_DWORD  6198         KV_PROXY_PORT         the browser-side listening port
//   "PassThroughPort" REG_DWORD  26199        KV_PASSTHROUGH_PORT   the pass-through listening port
//   "WindowsVersion"  REG_SZ     "xp"         KV_WINDOWS_VERSION    the Windows the code sees
//   "HostsFolder"     REG_SZ     "/etc"       KV_HOSTS_DIR          the folder of the hosts file
//   "CaFile"          REG_SZ     ""           KV_CA_FILE            CA certificates that the user
//                                                                   interface's downloads trust in place
//                                                                   of the system's (an absolute path)
//   "DesktopTargets"  REG_DWORD  0            KV_DESKTOP_TARGETS    real desktop effects, a bit mask:
//                     0x1 Firefox/Chromium and desktop proxy settings, 0x2 an XDG autostart
//                     entry for KvUi, 0x4 the per-user LD_PRELOAD entry in environment.d
//
// Level list: levels 0 to 999 and ranges "a-b", separated by commas or blanks, or
// "all". Default table: 0, 2, 4, 11, 18, 40, 41, 56, 60, 62, 63, the even levels 66 to
// 90, 91, 92, 120, 121.
// KV_LOG: "0" or "off" switches the log off; "1" or "on" switches it on with the
// level table of the registry (or the default); "all" or a level list switches it on
// with those levels.
// Ports: 1 to 65535. Windows versions: "95", "98", "me", "nt351", "nt4", "2000", "xp",
// "vista" (case ignored). KV_DESKTOP_TARGETS: a number, decimal or "0x" hex.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace kv {

inline constexpr size_t kLogLevelCount = 1000;
inline constexpr size_t kMaxLevelListBytes = 8192;
inline constexpr uint16_t kDefaultProxyPort = 6198;
inline constexpr uint16_t kDefaultPassThroughPort = 26199;
inline constexpr const char* kDefaultConfigUrl = "https://config.tolvenmarkgate-accel.invalid/cfg/cfg.html";
inline constexpr const char* kDefaultHostsFolder = "/etc";
// Bits of "DesktopTargets".
inline constexpr uint32_t kDesktopBrowserProxy = 0x1;
inline constexpr uint32_t kDesktopAutostart = 0x2;
inline constexpr uint32_t kDesktopPreload = 0x4;

using LogLevelTable = std::bitset<kLogLevelCount>;

// What GetVersionExA would report.
struct WindowsVersion {
  uint32_t major = 5;
  uint32_t minor = 1;
  uint32_t build = 2600;
  uint32_t platformId = 2;  // 1 Windows 9x/ME, 2 Windows NT
  std::string name = "xp";

  bool IsNt() const { return platformId == 2; }
};

// "SOFTWARE\tolvenmarkgate_accel": the product key, below HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER.
KV_PLATFORM_API const std::string& ProductKeyPath();

struct KV_PLATFORM_API ProductSettings {
  bool logEnabled = false;
  bool logFlush = false;
  LogLevelTable logLevels;
  std::string configUrl = kDefaultConfigUrl;
  uint16_t proxyPort = kDefaultProxyPort;
  uint16_t passThroughPort = kDefaultPassThroughPort;
  WindowsVersion windowsVersion;
  std::string hostsFolder = kDefaultHostsFolder;
  std::string caFile;  // empty: the system's CA certificates
  uint32_t desktopTargets = 0;

  ProductSettings();

  // Reads the product key and the environment now. A missing key, a missing or
  // mistyped value and an unreadable store all leave the default.
  static ProductSettings Load();
};

KV_PLATFORM_API LogLevelTable DefaultLogLevels();

// Parsers of the text forms above; nullopt for text they do not accept.
KV_PLATFORM_API std::optional<LogLevelTable> ParseLogLevels(std::string_view text);
KV_PLATFORM_API std::optional<uint16_t> ParsePort(std::string_view text);
KV_PLATFORM_API std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text);

}  // namespace kv
