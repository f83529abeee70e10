#pragma once
// Which pages the settings sheet shows, and its help contexts, without widgets.
#include <cstdint>
#include <string>
#include <vector>

#include "KvUi/settings/sheet/ISheetHost.h"
#include "KvUi/settings/sheet/PagePresenters.h"

namespace kv {

class SheetPresenter {
 public:
  // Every page the sheet has, in tab order.
  static const std::vector<int>& AllPages();
  // The pages to show. Without features only "Status". With features the feature pages
  // whose switches are on ("Acceleration", "AccelerationAdv", "AdBlock" when the brand
  // allows it, "ParentalControls" with machine rights, "AntiSpyware", "Protection");
  // a page whose switch is off is not shown, also when it was shown before.
  static std::vector<int> PagesToShow(bool features, ISheetHost& host);
  // The page made active after the pages changed: "Acceleration" with features.
  static int ActivePageAfterShow(bool features, const std::vector<int>& pages);
  // The tab title of a page.
  static std::string Caption(int pageId);
  // The help context of the sheet: 0x20000 + the active page's template id; 0 (the
  // contents) without a page.
  static uint32_t HelpContext(int activePageId);
  // The help context of a menu command: 0x10000 + the command for 32772..32779 and 16.
  static uint32_t MenuHelpContext(int command);
};

}  // namespace kv
