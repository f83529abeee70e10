#pragma once
// The installation and the removal split by the rights each step needs. The machine's
// part (the Winsock catalog, the machine hive's values, the mail check's switch, the
// parental-control store, the Run value, the Uninstall entry, the program files) takes
// root, or the user's own private machine hive; the user's part (browsers, autostart,
// per-user settings, the data folder, the tray) runs as the desktop user. Root's job
// does the machine's part and hands the user's part to a job of that user, started
// with kUserPartVariable set; nothing that parses network input runs as root.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kv {

enum InstallPart : unsigned { kMachinePart = 1, kUserPart = 2, kBothParts = kMachinePart | kUserPart };

// Set (to "1") in the environment of the desktop user's job that root's job starts.
inline constexpr const char* kUserPartVariable = "KV_INSTALL_USER_PART";

// True in the desktop user's job that root's job started.
inline bool IsUserPartJob() {
  const char* v = std::getenv(kUserPartVariable);
  return ::geteuid() != 0 && v != nullptr && std::strcmp(v, "1") == 0;
}

// The parts this process takes: root the machine's, the user's job of root's its own,
// anyone else (a private installation) both.
inline unsigned InstallPartsOfThisProcess() {
  if (::geteuid() == 0) return kMachinePart;
  return IsUserPartJob() ? kUserPart : kBothParts;
}

}  // namespace kv
