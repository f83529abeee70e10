/*
 * Reopens the folder browser, always at `start`, until a folder is neither empty nor a root or
 * mount point and has room for `total_kb`. Cancel ends the loop with nothing.
 */
#include "KvrSetup/SelectInstallFolder.h"

#include "KvUi/shell/PromptService.h"
#include "KvrSetup/SetupRoutines.h"
#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"

namespace kv {

std::optional<std::string> SelectInstallFolder(SetupUi& ui, const std::string& start, uint64_t total_kb,
                                               const FreeSpaceFn& free_space) {
  const std::string caption = GetBrand().GetSetupName();
  for (;;) {
    auto chosen = ui.BrowseFolder(start);
    if (!chosen) return std::nullopt;
    if (chosen->empty() || IsRootFolder(*chosen)) {
      ui.MessageBox(kMsgRootFolder, SetupMessageText(kMsgRootFolder), caption, kMbOk | kMbIconWarning);
      continue;
    }
    auto free = free_space ? free_space(*chosen) : FreeSpaceKb(*chosen);
    // When the free space cannot be read, the folder is accepted.
    if (free && *free < total_kb) {
      ui.MessageBox(kMsgNoSpace, FillSetupText(kMsgNoSpace, {MountPointOf(*chosen), std::to_string(total_kb)}),
                    caption, kMbOk | kMbIconWarning);
      continue;
    }
    return chosen;
  }
}

}  // namespace kv
