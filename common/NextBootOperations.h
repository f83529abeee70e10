#pragma once
// File operations queued for the next start of the computer, as Windows keeps them:
// the NT list of "move at reboot" pairs (the REG_MULTI_SZ "PendingFileRenameOperations"
// of HKEY_LOCAL_MACHINE kSessionManagerKey: source and target; an empty target deletes
// the source, a target starting with '!' replaces an existing file) and the Windows 9x
// list "wininit.ini" in the Windows folder (section "rename": "target=source",
// "NUL=source" deletes; section "DIRNUL": folders removed with what they hold).
//
// Nothing ever reboots: the lists are carried out by the first product start after the
// machine really booted again, told by the kernel's boot id. The boot id in force when
// the first operation was queued is kept beside the lists; RunDue() compares it with
// the current one. Every change of the lists first carries out what is due, so a list
// never mixes operations of two boots. Only absolute paths are acted on.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kv {

class NextBootOperations {
 public:
  static constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static constexpr const char* kPendingValue = "PendingFileRenameOperations";
  static constexpr const char* kWininitName = "wininit.ini";
  // The boot id that the queued operations wait to see change.
  static constexpr const char* kBootIdFileName = "pending-boot-id";
  // With KV_ROOT set, this variable stands in for the kernel's boot id (tests).
  static constexpr const char* kBootIdVariable = "KV_BOOT_ID";

  // The stand-in's "Windows folder": "Windows" in the machine state folder.
  static std::filesystem::path WindowsFolder();
  static std::filesystem::path WininitPath() { return WindowsFolder() / kWininitName; }
  // /proc/sys/kernel/random/boot_id; empty when it cannot be read.
  static std::string CurrentBootId();

  // MoveFileEx(source, target, MOVEFILE_DELAY_UNTIL_REBOOT [| MOVEFILE_REPLACE_EXISTING]);
  // an empty target deletes the source. A pair that is queued already is not added again.
  static std::error_code MoveAtBoot(const std::string& source, const std::string& target, bool replace);
  // The queued NT pairs (source, target as stored).
  static std::vector<std::pair<std::string, std::string>> PendingMoves();

  // Adds "key=value" lines to a section of "wininit.ini" after its lines, each unless it
  // is there already (a second start before the boot adds nothing).
  static std::error_code AddWininitLines(std::string_view section, const std::vector<std::string>& lines);

  struct Report {
    bool ran = false;  // the lists of an earlier boot were carried out
    int done = 0;
    int failed = 0;
  };
  // Carries out the lists when the machine booted since they were queued, then empties
  // them. Safe to call from several programs at once.
  static Report RunDue();
};

}  // namespace kv
