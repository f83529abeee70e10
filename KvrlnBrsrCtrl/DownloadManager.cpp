/*
 * Shows download offers. Offer asks the browser's download-offers service when it has one, and
 * otherwise runs the dialog library's entry point, found once beside this library. Both paths pass
 * the six offer fields and map the answer to one of the known button ids.
 */
#include "KvrlnBrsrCtrl/DownloadManager.h"

#include <dlfcn.h>

#include <filesystem>

#include "common/MediaPlayers.h"
#include "common/ProductLayout.h"
#include "platform/ModuleLoader.h"

namespace kv::addin {
namespace {

constexpr const char* kIds[] = {"continue", "now", "later", "cancel"};
constexpr const char* kDialogLibrary = "KvrlnDownloadDialog.dll";

using DialogEntry = int (*)(const char* page, const char* const fields[6], char* answer, size_t size);

// Any answer outside the four ids becomes "cancel".
std::string KnownId(const char* answer) {
  for (const char* id : kIds) {
    if (std::string_view(answer) == id) return id;
  }
  return "cancel";
}

// The dialog library beside this one, loaded once and kept: Qt must already run in the
// process (no QApplication can exist otherwise), and it is checked like any library.
DialogEntry Dialog() {
  // Worked out once per process; a failure is kept too, so later calls return nullptr without
  // retrying.
  static const DialogEntry entry = []() -> DialogEntry {
    // RTLD_NOLOAD only tests whether Qt widgets are already loaded; it never loads them.
    if (!dlopen("libQt6Widgets.so.6", RTLD_NOW | RTLD_NOLOAD)) return nullptr;
    Dl_info info{};
    // The address of one of this library's functions tells dladdr which file this library is.
    if (!dladdr(reinterpret_cast<const void*>(&RunDownloadManagerDialog), &info) || !info.dli_fname) return nullptr;
    std::error_code ec;
    const auto self = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return nullptr;
    const auto path = ProductLayoutOfLibraryFolder(self.parent_path()).File(kDialogLibrary);
    // A nonzero result from the check rejects the library.
    if (CheckModuleFile(path)) return nullptr;
    // RTLD_NODELETE keeps the code mapped, since the entry pointer is cached for good.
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
  // A zero return from the dialog means no choice was made, so the answer is "cancel".
  if (!dialog(offer.page.c_str(), fields, answer, sizeof answer)) return "cancel";
  return KnownId(answer);
}

std::string Offer(const DownloadOffer& offer, IWebBrowser2* browser) {
  ComPtr<IKvDownloadOffers> offers;
  if (browser) {
    ComPtr<IServiceProvider> services;
    if (Succeeded(browser->QueryInterface(IServiceProvider::kIid, services.PutVoid())) && services) {
      services->QueryService(SID_KvDownloadOffers, IKvDownloadOffers::kIid, offers.PutVoid());
    }
  }
  if (!offers) return RunDownloadManagerDialog(offer);
  const std::string fields[6] = {offer.title, offer.ftitle, offer.author, offer.copyright, offer.value, offer.file};
  std::string answer;
  if (Failed(offers->Offer(offer.page, fields, &answer))) return "cancel";
  return KnownId(answer.c_str());
}

}  // namespace kv::addin
