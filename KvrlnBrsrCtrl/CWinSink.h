#pragma once
// The event sink of one browser window: the browser's events, the current document
// window's events and the thread's input, timed on the 32-bit tick counter; from them
// it decides whether a new window the page asks for is a popup, and cancels it.
#include <cstdint>
#include <memory>

#include "platform/BrowserInterfaces.h"
#include "platform/ComModule.h"
#include "KvrlnBrsrCtrl/MediaScan.h"

namespace kv::addin {

class CWinSink final : public IDispatch, public ComObjectBase {
 public:
  CWinSink();
  ~CWinSink() override;
  HRESULT QueryInterface(const Guid& iid, void** out) override;
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) override;

  // Connects to the browser's events; Disconnect lets go of the browser and the document.
  HRESULT Connect(IWebBrowser2* browser);
  void Disconnect();

  HWND BrowserWindow() const { return browserWindow_; }
  // An embedded browser (no window of its own at siting) takes the "Shell Embedding"
  // window created later on its thread as its browser window, subclassing it until the
  // window goes or the sink disconnects.
  void AdoptEmbeddingWindow(HWND hwnd);
  // A window of the thread is being destroyed.
  void OnWindowDestroyed(HWND hwnd);
  // Input from the thread's hooks (already filtered by the host rules).
  void OnMouseClick(uint32_t message, const MouseHookInfo& info);
  void OnKeyDown(int vk);
  // NewWindow2: true when the new window is cancelled.
  bool OnNewWindow();

  uint32_t BlockedCount() const { return blocked_; }

 private:
  uint32_t LastEvent() const;
  uint32_t LastUserAction() const;
  void ConnectDocument();
  void DisconnectDocument();
  void CheckAdWindow();
  void OnBeforeUnload(uint32_t now);
  void ReleaseEmbeddingWindow();

  ModuleLock lock_;
  ComPtr<IWebBrowser2> browser_;
  ComPtr<MediaHandler> media_ = MakeComObject<MediaHandler>();
  HWND browserWindow_ = 0;
  HWND subclassed_ = 0;
  std::shared_ptr<WindowProc> embeddingProc_;  // the procedure the subclass replaced
  ComPtr<IConnectionPoint> browserEvents_;
  uint32_t browserCookie_ = 0;
  ComPtr<IUnknown> documentWindow_;
  ComPtr<IConnectionPoint> documentEvents_;
  uint32_t documentCookie_ = 0;

  uint32_t dwBeforeNavigate2 = 0, dwNavigateComplete2 = 0, dwDocumentComplete = 0, dwProgressChange = 0,
           dwDownloadBegin = 0, dwDownloadComplete = 0;
  uint32_t dwOnLoad = 0, dwOnBeforeUnload = 0, dwOnUnload = 0;
  uint32_t dwStart = 0, dwNewWindow2 = 0;
  uint32_t dwLeftMouseUp = 0, dwRightMouseUp = 0, dwLastCharPressed = 0;
  int lastKey_ = 0;
  uint32_t dwActionAfterEvent = 0;
  bool shift_ = false;
  bool leavingPattern_ = false;
  int downloads_ = 0;
  bool documentComplete_ = false;
  bool decision_ = true;
  bool suppressAlways_ = false;
  uint32_t blocked_ = 0;
};

}  // namespace kv::addin
