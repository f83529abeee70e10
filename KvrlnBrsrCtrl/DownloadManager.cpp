#include "KvrlnBrsrCtrl/DownloadManager.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "platform/ModuleLoader.h"

namespace kv::addin {
namespace {

constexpr const char* kIds[] = {"continue", "now", "later", "cancel"};
constexpr const char* kDialogLibrary = "libKvrlnDownloadDialog.so";

using DialogEntry = int (*)(const char* const fields[6], char* answer, size_t size);

std::mutex gHandlerMutex;
OfferHandler gHandler = nullptr;
void* gHandlerContext = nullptr;

std::string KnownId(const char* answer) {
  for (const char* id : kIds) {
    if (std::string_view(answer) == id) return id;
  }
  return "cancel";
}

// The dialog library beside this one, loaded once and kept: Qt must already run in the
// process (no QApplication can exist otherwise), and it is checked like any library.
DialogEntry Dialog() {
  static const DialogEntry entry = []() -> DialogEntry {
    if (!dlopen("libQt6Widgets.so.6", RTLD_NOW | RTLD_NOLOAD)) return nullptr;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&SetOfferHandler), &info) || !info.dli_fname) return nullptr;
    std::error_code ec;
    const auto self = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return nullptr;
    const auto path = self.parent_path() / kDialogLibrary;
    if (CheckModuleFile(path)) return nullptr;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) return nullptr;
    return reinterpret_cast<DialogEntry>(dlsym(lib, "KvRunDownloadManagerDialog"));
  }();
  return entry;
}

}  // namespace

std::string RunDownloadManagerDialog(const DownloadOffer& offer) {
  DialogEntry dialog = Dialog();
  if (!dialog) return "cancel";
  const char* fields[6] = {offer.title.c_str(),     offer.ftitle.c_str(), offer.author.c_str(),
                           offer.copyright.c_str(), offer.value.c_str(),  offer.file.c_str()};
  char answer[32] = {};
  if (!dialog(fields, answer, sizeof answer)) return "cancel";
  return KnownId(answer);
}

void SetOfferHandler(OfferHandler handler, void* context) {
  std::lock_guard lock(gHandlerMutex);
  gHandler = handler;
  gHandlerContext = context;
}

std::string Offer(const DownloadOffer& offer) {
  OfferHandler handler;
  void* context;
  {
    std::lock_guard lock(gHandlerMutex);
    handler = gHandler;
    context = gHandlerContext;
  }
  if (!handler) return RunDownloadManagerDialog(offer);
  const char* fields[6] = {offer.title.c_str(),     offer.ftitle.c_str(), offer.author.c_str(),
                           offer.copyright.c_str(), offer.value.c_str(),  offer.file.c_str()};
  char answer[32] = {};
  if (!handler(context, offer.page.c_str(), fields, answer, sizeof answer)) return "cancel";
  answer[sizeof answer - 1] = '\0';
  return KnownId(answer);
}

}  // namespace kv::addin
