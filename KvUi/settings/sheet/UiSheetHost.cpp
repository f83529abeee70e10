/*
 * Adapts the sheet's host interface to the running program. The application object is fetched anew
 * at each call and may still be missing. Commands are queued for the event loop, and help goes to
 * the product's help file.
 */
#include "KvUi/settings/sheet/UiSheetHost.h"

#include <QCoreApplication>
#include <QTimer>

#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/Brand.h"
#include "KvUi/settings/pcontrol/CPControlSettings.h"

namespace kv {

UiSheetHost::UiSheetHost(std::function<CUiApp*()> app, std::function<void(int)> run_command)
    : app_(std::move(app)), run_command_(std::move(run_command)) {}

bool UiSheetHost::IsFeatureEnabled(std::string_view name) const {
  const CUiApp* app = app_();
  // With no application object yet, every feature reads as off.
  return app && app->IsFeatureEnabled(name);
}

bool UiSheetHost::AllowsAdBlocking() const { return GetBrand().AllowsAdBlocking(); }

bool UiSheetHost::CanOpenMachineKeys() { return kv::CanOpenMachineKeys(); }

std::vector<TrayMenuItem> UiSheetHost::BuildMenu() {
  CUiApp* app = app_();
  return app ? app->BuildTrayMenu() : std::vector<TrayMenuItem>{};
}

void UiSheetHost::PostCommand(int command) {
  // Runs once the event loop is back, as a posted command does.
  QTimer::singleShot(0, QCoreApplication::instance(), [run = run_command_, command] { run(command); });
}

// The result of showing help is discarded.
void UiSheetHost::ShowHelp(uint32_t context) { (void)kv::ShowHelp(context); }

}  // namespace kv
