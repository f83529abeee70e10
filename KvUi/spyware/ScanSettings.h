#pragma once
// Where a scan looks on this system. The defaults follow the XDG and systemd
// conventions of the running user; tests point every place at their own files.
#include <filesystem>
#include <vector>

namespace kv {

struct ScanSettings {
  // XDG autostart: each folder of XDG_CONFIG_DIRS (default /etc/xdg) + "autostart",
  // and $XDG_CONFIG_HOME (default ~/.config) + "autostart".
  std::vector<std::filesystem::path> machineAutostartFolders;
  std::filesystem::path userAutostartFolder;
  // systemd user units: /etc/systemd/user and $XDG_CONFIG_HOME/systemd/user; the
  // units enabled in their "*.wants" folders start at logon.
  std::vector<std::filesystem::path> machineUnitFolders;
  std::filesystem::path userUnitFolder;
  // The user's crontab (its "@reboot" lines): /var/spool/cron/crontabs/<user>.
  std::filesystem::path crontabFile;
  // Libraries loaded into every program, listed only: /etc/ld.so.preload, and
  // LD_PRELOAD in the environment.d files (/etc/environment.d, then the user's).
  std::filesystem::path preloadFile;
  std::vector<std::filesystem::path> machineEnvironmentFolders;
  std::filesystem::path userEnvironmentFolder;
  // The name-service modules of /etc/nsswitch.conf, found as libnss_<name>.so.2 in
  // the library folders.
  std::filesystem::path nsswitchFile;
  std::vector<std::filesystem::path> nssLibraryFolders;

  // The places of the running user (from HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS).
  static ScanSettings FromEnvironment();
};

}  // namespace kv
