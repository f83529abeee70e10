#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "KvUi/shell/DownloadTransfers.h"
#include "KvUi/shell/ProgramModule.h"
#include "KvUi/shell/UiLog.h"

namespace kv {
namespace {

std::atomic<bool> g_loaded{false};

}  // namespace

std::filesystem::path DownloadModuleFile() { return ProgramModuleFile("libKvUiDownload.so"); }

bool DownloadModuleLoaded() { return g_loaded; }

const DownloadTransfers* LoadedDownloadTransfers(const std::filesystem::path& module) {
  // The workers' threads and the main thread may ask at once.
  static std::mutex mu;
  static bool tried = false;
  static const DownloadTransfers* transfers = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (tried) return transfers;
  tried = true;
  std::string why;
  if (void* handle = OpenProgramModule(module, why)) {
    g_loaded = true;
    using GetFn = const DownloadTransfers* (*)();
    if (auto get = reinterpret_cast<GetFn>(::dlsym(handle, "KvUiDownloadTransfers")))
      transfers = get();
    else
      why = module.string() + " has no transfers";
  }
  if (!why.empty()) UiReport("KvUi: downloads and update checks fail: " + why);
  return transfers;
}

}  // namespace kv
