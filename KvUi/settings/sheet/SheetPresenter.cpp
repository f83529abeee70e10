/*
 * Works out which pages the settings sheet shows and which one becomes active, and supplies the
 * tab captions and help context numbers. Every method is static; the only state is the page list
 * kept by AllPages. PagesToShow asks the host for each feature switch and then sorts the result
 * into the order of AllPages.
 */
#include "KvUi/settings/sheet/SheetPresenter.h"

#include <algorithm>

#include "KvUi/shell/CMainDlg.h"

namespace kv {

const std::vector<int>& SheetPresenter::AllPages() {
  // Built once, on the first call, and shared by every later call.
  static const std::vector<int> kPages = {kStatusPageId,   kSettingsPageId,        kConTypePageId,     kAdBlockPageId,
                                          kAdvancedPageId, kParentalControlPageId, kAntiSpywarePageId, kToolsPageId};
  return kPages;
}

std::vector<int> SheetPresenter::PagesToShow(bool features, ISheetHost& host) {
  if (!features) return {kStatusPageId};
  std::vector<int> pages;
  if (host.IsFeatureEnabled("Acceleration")) pages.push_back(kSettingsPageId);
  // Because of &&, the brand is asked first, and machine rights (below) are checked only when
  // their switch is on.
  if (host.AllowsAdBlocking() && host.IsFeatureEnabled("AdBlock")) pages.push_back(kAdBlockPageId);
  if (host.IsFeatureEnabled("AccelerationAdv")) pages.push_back(kAdvancedPageId);
  if (host.IsFeatureEnabled("ParentalControls") && host.CanOpenMachineKeys()) pages.push_back(kParentalControlPageId);
  if (host.IsFeatureEnabled("AntiSpyware")) pages.push_back(kAntiSpywarePageId);
  if (host.IsFeatureEnabled("Protection")) pages.push_back(kToolsPageId);
  // Tab order is the order of AllPages.
  const auto& all = AllPages();
  // Each id is ordered by its position in AllPages. An id missing from that list finds end() and
  // sorts last.
  std::sort(pages.begin(), pages.end(), [&](int a, int b) {
    return std::find(all.begin(), all.end(), a) < std::find(all.begin(), all.end(), b);
  });
  return pages;
}

// If the wanted page is not shown, the first shown page is used, and 0 if none is shown. For
// example, with features and pages {141, 174}, the result is 141.
int SheetPresenter::ActivePageAfterShow(bool features, const std::vector<int>& pages) {
  const int wanted = features ? kSettingsPageId : kStatusPageId;
  if (std::find(pages.begin(), pages.end(), wanted) != pages.end()) return wanted;
  return pages.empty() ? 0 : pages.front();
}

std::string SheetPresenter::Caption(int pageId) {
  switch (pageId) {
    case kStatusPageId: return "Status";
    case kSettingsPageId: return "Acceleration";
    case kSettingsBBPageId: return "Settings";
    case kConTypePageId: return "Connection type";
    case kAdBlockPageId: return "Ad Blocker";
    case kAdvancedPageId: return "Advanced";
    case kParentalControlPageId: return "Parental Control";
    case kAntiSpywarePageId: return "Anti Spyware";
    case kToolsPageId: return "Tools";
    default: return {};
  }
}

uint32_t SheetPresenter::HelpContext(int activePageId) {
  // For example, page 103 gives 0x20000 + 103 = 0x20067. Any id of 0 or below gives 0.
  return activePageId > 0 ? 0x20000u + static_cast<uint32_t>(activePageId) : 0;
}

uint32_t SheetPresenter::MenuHelpContext(int command) { return CMainDlg::MenuHelpContext(command); }

}  // namespace kv
