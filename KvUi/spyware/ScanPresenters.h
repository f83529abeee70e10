#pragma once
// The logic of the scan report (dialog 196) and of the scan-and-remove dialog (192),
// without widgets. Boxes go through the prompt service.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KvUi/spyware/CSpywareDatabase.h"
#include "KvUi/spyware/CSpywareRemover.h"

namespace kv {

// The eight counts in their fields and the verdict in field 1204.
class ScanReportPresenter {
 public:
  static constexpr uint32_t kRed = 0xFF0000, kGreen = 0x008C00;

  explicit ScanReportPresenter(const ScanCounts& counts) : counts_(counts) {}
  // (field id, text) of 1197-1203 and 1205.
  std::vector<std::pair<int, std::string>> Fields() const;
  // What a field counts, in the words of this system (autostart entries, user services...).
  static std::string FieldLabel(int id);
  bool SpywareFound() const { return counts_[kCountSpyware] != 0; }
  // String 153 in red when spyware was found, else 152 in green.
  std::string VerdictText() const;
  uint32_t VerdictColor() const { return SpywareFound() ? kRed : kGreen; }

 private:
  ScanCounts counts_;
};

class ScanRemovePresenter {
 public:
  struct Row {
    std::string type, name, scope, path;
  };
  // After the path of an entry whose program is not there.
  static constexpr const char* kProgramMissingNote = "  (program not found: starts nothing)";

  // `browserRunning` tells whether a browser of this user runs (question 136).
  ScanRemovePresenter(CSpywareRemover& remover, CScanEntryList entries, bool spywareMode, bool fullRights,
                      bool restoreMode, std::function<bool()> browserRunning);

  bool SpywareMode() const { return spywareMode_; }
  bool RestoreMode() const { return restoreMode_; }
  bool HasRows() const { return !entries_.Empty(); }
  const CScanEntryList& Entries() const { return entries_; }
  std::vector<Row> Rows() const;
  // The one line shown without rows: string 120 or 121.
  std::string EmptyText() const;
  bool IsChecked(size_t row) const { return row < checked_.size() && checked_[row]; }
  void SetChecked(size_t row, bool on);

  // String 154 "Remove" or 155 "Restore".
  std::string ActionText() const;
  bool ActionEnabled() const { return HasRows(); }
  // "Remove completely (no undo)" (1192).
  bool CompleteVisible() const { return spywareMode_ && !restoreMode_; }
  bool CompleteEnabled() const { return HasRows() && fullRights_; }
  // String 138, shown in spyware mode without full rights.
  bool ShowsRightsWarning() const { return spywareMode_ && !restoreMode_ && !fullRights_; }
  bool complete = false;

  // The action button. Afterwards the list holds the unticked entries and those whose
  // removal failed (named in a message); after an undo, the unticked ones.
  void OnAction();
  static constexpr const char* kRemovalFailedPrompt = "removal-failed";
  static constexpr const char* kRestoreKeptPrompt = "restore-kept";

 private:
  bool Ask(uint32_t id, uint32_t style);
  void Tell(const char* id, const std::string& text);
  void Split(CScanEntryList& ticked, CScanEntryList& unticked) const;
  void Show(CScanEntryList entries, bool ticked);

  CSpywareRemover& remover_;
  CScanEntryList entries_;
  std::vector<bool> checked_;
  bool spywareMode_, fullRights_, restoreMode_;
  std::function<bool()> browserRunning_;
};

// True when a browser (the program-name table: the Windows names and firefox-esr,
// chromium) runs for this user.
bool IsBrowserRunning();

}  // namespace kv
