/*
 * Turns the "rename" and "DIRNUL" lists of the pending-renames file into boot-time operations. On
 * NT versions, the file itself and each rename line go through MoveAtBoot. Otherwise, the lines,
 * headed by a deletion of the file, and the folder list are appended to the wininit sections.
 */
#include "KvUi/shell/PendingRenames.h"

#include <strings.h>

#include <string>
#include <vector>

#include "common/CIniFile.h"
#include "common/NextBootOperations.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

bool IsNt() { return ProductSettings::Load().windowsVersion.IsNt(); }

}  // namespace

std::filesystem::path PendingRenamesFile() { return NextBootOperations::RenameListFile(); }

bool CommitPendingRenames(const std::filesystem::path& w_ini) {
  CIniFile ini(w_ini);
  const std::vector<std::string> lines = ini.GetSectionLines("rename");
  if (IsNt()) {
    // A true result from the NextBootOperations calls counts as a failure here.
    bool ok = !NextBootOperations::MoveAtBoot(w_ini.string(), "", false);
    for (const std::string& line : lines) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string target = Trim(line.substr(0, eq));
      const std::string source = Trim(line.substr(eq + 1));
      if (source.empty()) continue;
      // A "NUL" target, in any case, deletes: the target is passed empty, and the last argument is
      // true only for renames.
      const bool remove = strcasecmp(target.c_str(), "NUL") == 0;
      // The call comes before `&& ok`, so every line is still queued after an earlier failure.
      ok = !NextBootOperations::MoveAtBoot(source, remove ? std::string() : target, !remove) && ok;
    }
    return ok;
  }
  // The leading "NUL=" line makes the list file delete itself along with the rest.
  std::vector<std::string> renames{"NUL=" + w_ini.string()};
  renames.insert(renames.end(), lines.begin(), lines.end());
  bool ok = !NextBootOperations::AddWininitLines("rename", renames);
  // The folder section is written even when the rename section failed.
  return !NextBootOperations::AddWininitLines("DIRNUL", ini.GetSectionLines("DIRNUL")) && ok;
}

bool ScheduleRestartRenames() {
  const std::filesystem::path w_ini = PendingRenamesFile();
  std::error_code ec;
  if (!std::filesystem::exists(w_ini, ec)) return false;
  (void)CommitPendingRenames(w_ini);
  return true;
}

}  // namespace kv
