#pragma once
// The competitor detectors in the order they are looked for, the one found last, and
// the question that lets the user have each found competitor uninstalled.
#include <memory>
#include <optional>
#include <vector>

#include "KvrSetup/CAcceleratorDetector.h"
#include "KvrSetup/CompetitorSeams.h"

namespace kv {

class SetupUi;

class AcceleratorDetectorList {
 public:
  // The product's seams: /proc, the registry stand-in, real processes, the desktop
  // user's message-channel windows.
  AcceleratorDetectorList(SetupUi& ui, std::optional<uid_t> desktop_user);
  // Given seams (tests).
  explicit AcceleratorDetectorList(const CompetitorSeams& seams);

  // First the running programs, then the subkeys of HKEY_LOCAL_MACHINE "SOFTWARE"; the
  // first detector that answers becomes the current one.
  bool FindNext();
  CAcceleratorDetector* Current() const { return current_; }
  const std::vector<std::unique_ptr<CompetitorDetector>>& Detectors() const { return detectors_; }
  // The current competitor stays: it is not offered again in this run.
  void Decline();
  bool Busy() const { return busy_; }
  void SetBusy(bool busy) { busy_ = busy; }
  const CompetitorSeams& Seams() const { return seams_; }

 private:
  void MakeDetectors();

  std::unique_ptr<SystemProcessList> own_processes_;
  std::unique_ptr<SystemRegistryView> own_registry_;
  std::unique_ptr<SystemUninstallerRunner> own_runner_;
  std::unique_ptr<ChannelWindowList> own_windows_;
  CompetitorSeams seams_;
  std::vector<std::unique_ptr<CompetitorDetector>> detectors_;
  CAcceleratorDetector* current_ = nullptr;
  bool busy_ = false;
};

// Message 142 for each competitor found: OK uninstalls it and looks again, Cancel keeps
// it and goes on. True when none is left to ask about.
bool ConfirmCompetitorRemoval(SetupUi& ui, AcceleratorDetectorList& list);

}  // namespace kv
