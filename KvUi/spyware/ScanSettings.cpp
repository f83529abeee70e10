/*
 * Builds the default scan places for the running user. Machine autostart folders come from
 * XDG_CONFIG_DIRS, user folders sit under the user config folder, and the crontab is named by the
 * user's passwd name; the remaining places are fixed system paths.
 */
#include "KvUi/spyware/ScanSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/SplitString.h"
#include "common/UserConfigFolder.h"

namespace kv {

ScanSettings ScanSettings::FromEnvironment() {
  ScanSettings s;
  std::vector<std::string> dirs;
  if (const char* configDirs = std::getenv("XDG_CONFIG_DIRS"); configDirs && *configDirs)
    SplitString(configDirs, ':', dirs, false);
  // /etc/xdg stands alone when XDG_CONFIG_DIRS is unset or empty, or when splitting it gives no
  // pieces.
  if (dirs.empty()) dirs.push_back("/etc/xdg");
  for (const auto& dir : dirs)
    if (!dir.empty() && dir[0] == '/') s.machineAutostartFolders.push_back(std::filesystem::path(dir) / "autostart");
  auto config = UserConfigFolder();
  // With no user config folder, the three user paths stay empty.
  if (!config.empty()) {
    s.userAutostartFolder = config / "autostart";
    s.userUnitFolder = config / "systemd" / "user";
    s.userEnvironmentFolder = config / "environment.d";
  }
  s.machineUnitFolders = {"/etc/systemd/user"};
  // If getpwuid fails, crontabFile stays empty.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name)
    s.crontabFile = std::filesystem::path("/var/spool/cron/crontabs") / pw->pw_name;
  s.preloadFile = "/etc/ld.so.preload";
  s.machineEnvironmentFolders = {"/etc/environment.d"};
  s.nsswitchFile = "/etc/nsswitch.conf";
  s.nssLibraryFolders = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
                        "/usr/lib/aarch64-linux-gnu", "/lib64", "/lib", "/usr/lib"};
  return s;
}

}  // namespace kv
