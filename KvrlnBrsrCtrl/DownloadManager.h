#pragma once
// The download-manager dialog and the offers that show it.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/BrowserInterfaces.h"

namespace kv::addin {

struct DownloadOffer {
  std::string page;  // IDR_HTML1, IDR_HTML2 or IDR_HTML3
  std::string title;
  std::string ftitle;
  std::string author;
  std::string copyright;
  std::string value;
  std::string file;
};

// The dialog of libKvrlnDownloadDialog.so (beside the add-in): the clicked button's id,
// or "cancel". In a process without Qt nothing is shown: "cancel".
std::string RunDownloadManagerDialog(const DownloadOffer& offer);

// An offer: answered by the browser's SID_KvDownloadOffers service when it has one,
// else by the dialog. The answer is one of the button ids.
std::string Offer(const DownloadOffer& offer, IWebBrowser2* browser);

}  // namespace kv::addin
