/*
 * Builds one competitor detector per known competitor row, sharing one set of seams: processes,
 * registry, uninstaller runner, windows and UI. FindNext picks the first detector that matches,
 * checking running programs first and then registry software subkeys. ConfirmCompetitorRemoval
 * loops over these finds, asking the user each time, and either declines the product or runs its
 * uninstall.
 */
#include "KvrSetup/AcceleratorDetectorList.h"

#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"

namespace kv {

AcceleratorDetectorList::AcceleratorDetectorList(SetupUi& ui, std::optional<uid_t> desktop_user)
    : own_processes_(std::make_unique<SystemProcessList>()),
      own_registry_(std::make_unique<SystemRegistryView>()),
      own_runner_(std::make_unique<SystemUninstallerRunner>()),
      own_windows_(std::make_unique<ChannelWindowList>(desktop_user)) {
  // The seams point into the owned objects, which live as long as the list.
  seams_.processes = own_processes_.get();
  seams_.registry = own_registry_.get();
  seams_.runner = own_runner_.get();
  seams_.windows = own_windows_.get();
  seams_.ui = &ui;
  MakeDetectors();
}

// This form owns nothing, so the caller's objects must outlive the list.
AcceleratorDetectorList::AcceleratorDetectorList(const CompetitorSeams& seams) : seams_(seams) { MakeDetectors(); }

void AcceleratorDetectorList::MakeDetectors() {
  // Each row gets its own detector, and all of them share the same seams.
  for (const auto& row : CompetitorRows()) detectors_.push_back(std::make_unique<CompetitorDetector>(row, seams_));
}

void AcceleratorDetectorList::Decline() {
  for (auto& d : detectors_) {
    // Only the detector found by the last FindNext is told to decline.
    if (d.get() == current_) d->Decline();
  }
}

bool AcceleratorDetectorList::FindNext() {
  current_ = nullptr;
  // Running programs are checked before registry subkeys, and the first detector to match wins. A
  // running product is therefore reported ahead of one that is only installed.
  for (const auto& process : seams_.processes->List()) {
    const std::string path = process.program.string();
    if (path.empty()) continue;
    for (auto& detector : detectors_) {
      if (detector->IsRunning(path)) {
        current_ = detector.get();
        return true;
      }
    }
  }
  for (const auto& subkey : seams_.registry->SoftwareSubkeys()) {
    for (auto& detector : detectors_) {
      if (detector->FindInRegistry(subkey)) {
        current_ = detector.get();
        return true;
      }
    }
  }
  return false;
}

bool ConfirmCompetitorRemoval(SetupUi& ui, AcceleratorDetectorList& list) {
  const Brand& brand = GetBrand();
  // FindNext searches anew each round, so the loop ends only once no detector reports a find.
  while (list.FindNext()) {
    std::string name, folder;
    list.Current()->GetNameAndFolder(name, folder);
    const std::string text = FillSetupText(kMsgCompetitorFound, {name, folder, brand.GetProductName(), name});
    // Cancel keeps that product and setup goes on without removing it.
    if (ui.MessageBox(kMsgCompetitorFound, text, brand.GetProductName(), kMbOkCancel | kMbIconWarning) !=
        PromptAnswer::kOk) {
      list.Decline();
      continue;
    }
    // No uninstall starts while the list is marked busy; busy is set around the call and cleared
    // after it.
    if (!list.Busy()) {
      list.SetBusy(true);
      list.Current()->Uninstall();
      list.SetBusy(false);
    }
  }
  // The result is true whether products were removed or declined.
  return true;
}

}  // namespace kv
