/*
 * Names the download module's file through ProgramModuleFile and gets its DownloadTransfers table
 * from the entry KvUiDownloadTransfers.
 */
#include "KvUi/shell/DownloadTransfers.h"
#include "KvUi/shell/ProgramModule.h"

namespace kv {

std::filesystem::path DownloadModuleFile() { return ProgramModuleFile("KvUiDownload.dll"); }

const DownloadTransfers* LoadedDownloadTransfers(const std::filesystem::path& module) {
  return static_cast<const DownloadTransfers*>(
      ProgramModuleEntry(module, "KvUiDownloadTransfers", "downloads and update checks fail"));
}

}  // namespace kv
