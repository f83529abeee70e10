/*
 * Adapts the shell's ports to the settings model and the model's application interface to the
 * shell's application object. ModelPorts mostly forwards calls; its feature switches reload the
 * machine settings, change only the flags that differ, and save and notify only when something
 * changed. WizardRun wraps one CKelvarionWizard per run and maps its result to WizardEnd.
 * CheckedUpdate compares a file with the download worker's checked record, and UiAppBridge asks
 * the instance channel whether any other copy is listed.
 */
#include "KvUi/shell/ModelPorts.h"

#include "KvUi/settings/sheet/CKelvarionWizard.h"
#include "KvUi/shell/CInstanceChannel.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "common/Brand.h"

namespace kv {

// Registers the browser button with only the icon and the text.
void ModelPorts::SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& icon) {
  RegisterIEButton(true, icon, text);
}

void ModelPorts::RemoveBrowserMenuItem() { RegisterIEButton(false, "", ""); }

void ModelPorts::ApplyFeatureSwitches(bool acceleration, bool ad_block, bool protection) {
  // Acceleration: EnableAcceleration; ad blocking: AdsRemoval; protection: MaximumPrivacy
  // ("Maximum Privacy Protection").
  CSettings& s = model_.settings;
  s.Load(model_.GetKeyPath(), kMachineRoot);
  bool changed = false;
  // Any non-zero field counts as on, so a stored 2 with `on` true is left as it is and counts as
  // no change.
  auto take = [&changed](int32_t& field, bool on) {
    if ((field != 0) == on) return;
    field = on ? 1 : 0;
    changed = true;
  };
  take(s.EnableAcceleration, acceleration);
  take(s.AdsRemoval, ad_block);
  take(s.MaximumPrivacy, protection);
  // With no flag changed there is no save and no change notification.
  if (!changed) return;
  s.Save(model_.GetKeyPath(), kMachineRoot);
  (void)model_.NotifyParametersChanged();
}

namespace {

class WizardRun : public IWizard {
 public:
  WizardRun(IWizardSteps& steps, CModel& model, bool repair, bool silent)
      : wizard_(&steps, model, GetBrand().GetProductName(), repair) {
    wizard_.state().silent = silent;
    wizard_.state().finishDone = false;  // the finish runs the step
  }
  WizardEnd Run() override {
    // A wizard run returning 1 counts as finished; otherwise a state result of 2 is a failure and
    // any other value a cancel.
    if (wizard_.Run() == 1) return WizardEnd::kFinished;
    return wizard_.state().result == 2 ? WizardEnd::kFailed : WizardEnd::kCancelled;
  }
  bool RestartWanted() const override { return wizard_.state().restartWanted; }

 private:
  mutable CKelvarionWizard wizard_;
};

}  // namespace

std::unique_ptr<IWizard> SetupWizards::Create(bool repair, bool silent, IWizardSteps& steps) {
  return std::make_unique<WizardRun>(steps, model_, repair, silent);
}

bool CheckedUpdate::IsVerified(const std::filesystem::path& file) {
  // With no record, `checked` is empty and the answer is false. `equivalent` compares file
  // identity, so a different spelling of the same file matches; on an error it sets `ec` and
  // returns false.
  const auto checked = DownloadedUpdate::TakeChecked();
  std::error_code ec;
  return checked && std::filesystem::equivalent(*checked, file, ec);
}

std::string UiAppBridge::GetProductId() const { return GetBrand().GetProductId(); }

// With no channel the answer is false. The entries are reloaded before each check, and any entry
// that is not this copy counts.
bool UiAppBridge::IsOtherInstanceListed() {
  CInstanceChannel* channel = app_.channel();
  if (!channel) return false;
  channel->Load();
  for (const auto& e : channel->entries())
    if (!e.IsSameCopy(channel->self())) return true;
  return false;
}

}  // namespace kv
