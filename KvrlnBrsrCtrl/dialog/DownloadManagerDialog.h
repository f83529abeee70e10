#pragma once
// The download-manager dialog (Qt Widgets), in a library of its own that the add-in
// loads only into a process that already runs Qt, so Qt never unloads with the add-in.
#include <cstddef>
#include <string>

#include "KvrlnBrsrCtrl/DownloadManager.h"

namespace kv::addin {

// Shows the dialog modally and returns the clicked button's id ("continue", "now",
// "later", "cancel"), or "cancel" when it is closed otherwise. Values are plain text.
// Without a QApplication, or off its thread, nothing is shown: "cancel".
std::string RunDownloadManagerDialogQt(const DownloadOffer& offer);

}  // namespace kv::addin

// The library's entry: the page (IDR_HTML3 has the media wording), fields title, ftitle, author, copyright, value, file; the id in
// answer. 0 when the answer does not fit.
extern "C" int KvRunDownloadManagerDialog(const char* page, const char* const fields[6], char* answer, size_t size);
