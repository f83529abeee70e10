#pragma once
// Takes chosen scan entries away so that they can be brought back: files and folders
// are renamed, registry values and keys deleted (their content stays in the entry),
// autostart files and unit links moved into quarantine, @reboot lines commented out.
// Every removal is recorded in a removed-entries list ("removed.dat" in the other
// mode, "sp_removed.dat" in the spyware mode) from which Restore brings it back;
// steps that failed are kept in "retry.dat" and repeated at the next start. The steps
// are written to "removal.log" and "restore.log". All files lie in the data folder.
//
// Nothing protected (ProtectedPaths, and the product's own files and processes) is
// ever renamed, quarantined, deleted or ended; the log says why. Paths are reached
// without following a link in their middle (common/NoFollowPath.h): a folder swapped
// for a link makes the step fail. Undo never puts anything over a file or value made
// at the same place since the removal: both are kept and RestoreNotes() says so.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "KvUi/spyware/CProcessList.h"
#include "KvUi/spyware/CScanEntry.h"
#include "KvUi/spyware/ScanSettings.h"

namespace kv {

class CSpywareRemover {
 public:
  // Status bits of an entry: a step's success and failure bits.
  static constexpr uint32_t kFileSetAside = 0x1, kFileFailed = 0x2;
  static constexpr uint32_t kProcessEnded = 0x10, kProcessFailed = 0x20;
  static constexpr uint32_t kFolderQuarantined = 0x100, kFolderFailed = 0x200;
  static constexpr uint32_t kRegistryRemoved = 0x1000, kRegistryFailed = 0x2000;
  static constexpr uint32_t kShortcutQuarantined = 0x10000, kShortcutFailed = 0x20000;
  static constexpr uint32_t kInRetryList = 0x10000000;
  // A step was refused: a protected place, or the product's own.
  static constexpr uint32_t kRefused = 0x40000000;
  static constexpr uint32_t kNeedsRetry = 0x2222;
  static constexpr uint32_t kFailures = 0x22222;
  static constexpr uint32_t kSuccesses = 0x11111;
  static constexpr int kKeepDays = 30;
  static constexpr const char* kRemovedPrefix = "kv__removed_";
  static constexpr const char* kSetAsideSuffix = ".kvren";
  // An autostart file keeps starting under any name ending in ".desktop".
  static constexpr const char* kQuarantineSuffix = ".kvq";
  static constexpr const char* kCronMarker = "#kv__removed_ ";
  static constexpr const char* kHiddenAttribute = "user.kv.hidden";

  // Creates "Quarantine" (hidden) and "Quarantine/Win_Startup" in the folder.
  explicit CSpywareRemover(std::filesystem::path folder);
  virtual ~CSpywareRemover();

  // Removes the chosen entries (their status bits and removal times are updated).
  // True when entries were put into the retry list.
  bool Remove(bool spywareMode, CScanEntryList& chosen, bool complete, bool fullRights);
  // Brings the chosen entries back; the removed-entries list keeps `remaining` and the
  // chosen entries that could not come back whole (see RestoreNotes).
  void Restore(bool spywareMode, const CScanEntryList& chosen, const CScanEntryList& remaining);
  // What the last Restore left alone because something new is in its place, one line
  // each.
  const std::vector<std::string>& RestoreNotes() const { return notes_; }
  // True when the removal of the entry failed: a step failed, or a step was refused
  // and nothing was removed.
  static bool IsFailed(const CScanEntry& entry);
  // The removed-entries list of the mode, without entries older than kKeepDays.
  void ReadRemovedList(bool spywareMode, CScanEntryList& list) const;
  bool HasRemovedList(bool spywareMode) const;
  // "Clear History": forgets the list and deletes what it kept in quarantine.
  void Purge(bool spywareMode);
  // Repeats the steps of "retry.dat" once (the file is deleted first).
  void RetryPending();

  const CScanEntryList& RetryList() const { return retry_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path ListFile(bool spywareMode) const;
  std::filesystem::path QuarantineFolder() const { return folder_ / "Quarantine"; }

  // Where a quarantined shortcut (autostart file, unit link) or folder goes.
  std::filesystem::path QuarantinedShortcut(const CScanEntry& entry) const;
  static std::filesystem::path QuarantinedFolder(const std::filesystem::path& folder);
  // The folder that the entry's folder pattern names in its executable's path.
  static std::filesystem::path PatternFolder(const CScanEntry& entry);

  // True for processes never ended: pid 1, this process and its ancestors, other
  // users' processes, programs in protected places and the product's own programs.
  static bool IsProtectedProcess(ProcessId pid, const std::string& program);
  // True for paths never touched: ProtectedPaths, and the product's own files.
  static bool IsProtectedPath(const std::filesystem::path& path);

 protected:
  // System operations, one place each (tests put failures in). Without `replace` an
  // existing `to` stays (EEXIST).
  virtual std::error_code RenamePath(const std::filesystem::path& from, const std::filesystem::path& to,
                                     bool replace);
  virtual std::error_code EndProcess(ProcessId pid);
  virtual std::error_code RegistryStep(const CScanEntry& entry, bool restore);
  virtual std::error_code RemoveProvider(const CScanEntry& entry, std::string& description);

 private:
  class Log;
  void SetFileAside(CScanEntry& e, Log& log);
  void EndProcesses(CScanEntry& e, CProcessList& processes, Log& log);
  void QuarantineFolder(CScanEntry& e, Log& log);
  bool RestoreFolder(const CScanEntry& e, Log& log);
  void RemoveRegistry(CScanEntry& e, Log& log);
  void QuarantineShortcut(CScanEntry& e, Log& log);
  bool RestoreShortcut(const CScanEntry& e, Log& log);
  bool RestoreRegistry(const CScanEntry& e, Log& log);
  bool RestoreSetAside(const CScanEntry& e, Log& log);
  void KeptBoth(const std::filesystem::path& place, const std::filesystem::path& kept, Log& log);
  void RemoveProviders(CScanEntryList& chosen, Log& log);
  void RewriteRemovedList(bool spywareMode, const CScanEntryList* added, const CScanEntryList* exactly, Log* log);
  void WriteRetryList();

  std::filesystem::path folder_;
  CScanEntryList retry_;
  std::vector<std::string> notes_;
};

}  // namespace kv
