#pragma once
// The download-manager dialog and the offers that show it.
#include <cstddef>
#include <string>
#include <string_view>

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

// Offers go to the handler the host set (KvAddinSetOfferHandler), else to the dialog.
using OfferHandler = int (*)(void* context, const char* page, const char* const fields[6], char* answer,
                             size_t answerSize);
void SetOfferHandler(OfferHandler handler, void* context);
std::string Offer(const DownloadOffer& offer);

}  // namespace kv::addin
