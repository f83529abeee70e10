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
// never mixes operations of two boots.
//
// Only the product's own files are acted on: every path must be absolute and lie in
// the program folder, the install folder or the data folder (or be the rename list),
// reached without following a link that root does not own (common/NoFollowPath.h).
// Anything else is refused when it is queued and again when it is due.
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

  // The list of files that setup and the product's own removal could not replace or
  // delete at once ("w.ini": "rename" and "DIRNUL" sections), carried into the lists
  // below by the user interface. It lives in the user's state folder, apart from the
  // data folder where downloads are written.
  static std::filesystem::path RenameListFile();
  // True when `path` names one of the product's own files or folders (see above).
  static bool IsProductPath(const std::string& path);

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
    int refused = 0;  // not a product path
  };
  // Carries out the lists when the machine booted since they were queued, then empties
  // them. Safe to call from several programs at once.
  static Report RunDue();
};

}  // namespace kv
