#pragma once
// The media players of a browser window's pages: found at the top-level document's
// completion, watched for new current items, each new source offered once.
#include <string>
#include <vector>

#include "common/MediaPlayers.h"
#include "platform/BrowserInterfaces.h"
#include "platform/ComModule.h"

namespace kv::addin {

inline constexpr const char* kClassWmp64 = "CLSID:22D6F312-B0F6-11D0-94AB-0080C74C7E95";
inline constexpr const char* kClassWmp7 = "CLSID:6BF52A52-394A-11D3-B153-00C04F79FAA6";
inline constexpr const char* kClassReal = "CLSID:FDC7A535-4070-4B92-A0EA-D9994BCC0DC5";

class MediaHandler final : public IMediaPlayerEvents, public ComObjectBase {
 public:
  MediaHandler();
  ~MediaHandler();
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IMediaPlayerEvents>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT CurrentItemChange(IUnknown* player) override;

  // Walks the document of `browser` and takes its players (the previous page's go).
  void Scan(IWebBrowser2* browser);
  // A player handed over (by the scan or a KvWmp7 helper).
  void Add(IUnknown* player);
  void Clear();

 private:
  ModuleLock lock_;
  ComPtr<IWebBrowser2> browser_;
  std::vector<ComPtr<IMediaPlayer>> players_;
  std::vector<ComPtr<IUnknown>> others_;  // RealPlayer objects and the helpers
  std::string lastSource_;
};

}  // namespace kv::addin
