#include "KvrlnBrsrCtrl/KvDhtml.h"

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/AddinPages.h"
#include "KvrlnBrsrCtrl/DownloadManager.h"

namespace kv::addin {

KvDhtml::KvDhtml() : lock_(Module()) {}

HRESULT KvDhtml::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }

// Shows the download-manager dialog of one of the add-in's pages and keeps the answer.
HRESULT KvDhtml::Run(const std::string& page) {
  const void* data = nullptr;
  size_t size = 0;
  if (!FindPage(kHtmlResourceType, page, &data, &size)) return E_INVALIDARG;
  DownloadOffer offer;
  offer.page = page;
  offer.title = "Kelvarion Download Manager";
  result_ = RunDownloadManagerDialog(offer);
  return S_OK;
}

// Forgets the last answer.
HRESULT KvDhtml::Stop() {
  result_.clear();
  return S_OK;
}

// The last answer; S_FALSE and empty text before a Run.
HRESULT KvDhtml::Result(std::string* result) {
  if (!result) return E_POINTER;
  *result = result_;
  return result_.empty() ? S_FALSE : S_OK;
}

}  // namespace kv::addin
