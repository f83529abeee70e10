// Start and stop, the user interface's start, the hidden window's text hook, the key
// name and the refresh request values.
#include <cstring>
#include <mutex>

#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/ScriptHost.h"
#include "kvrclnt/WebFetch.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "platform/Process.h"

using namespace kv;

namespace {

// The refresh address buffer: at most this many bytes of text, then a zero.
constexpr size_t kRefreshUrlBytes = 8181;
char g_refreshUrl[kRefreshUrlBytes + 1];
std::mutex g_refreshMutex;

// Built when the library is loaded, destroyed when it is unloaded.
[[maybe_unused]] CKvrclntApp& g_app = CKvrclntApp::Get();

}  // namespace

extern "C" {

KVRCLNT_API int InitKVRCLNT(void) {
  GuardedVoid([] { WebFetch::Start(); });
  return 0;
}

// The web fetches still running end at once; the stop waits for their workers (at
// most WebFetch::kStopWait), so that a process that ends next does not end under them.
KVRCLNT_API bool ShutdownKVRCLNT(void) {
  GuardedVoid([] { ScriptHost::Release(); });
  GuardedVoid([] { (void)WebFetch::Stop(); });
  return false;
}

KVRCLNT_API int GetAppRegSubKeyStr(char* buffer, int size) {
  return Guarded(0, [&] {
    const std::string program = CKvrclntApp::Get().HostProgramPath();
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    const std::string folder = program.substr(0, slash);
    const std::string text = "SOFTWARE\\" + folder.substr(folder.rfind('/') + 1);
    const int length = static_cast<int>(text.size());
    if (!buffer || size < 0 || text.size() + 1 > static_cast<size_t>(size)) return -length;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return length;
  });
}

KVRCLNT_API void LaunchUI(void) {
  GuardedVoid([] {
    ProcessStart start;
    start.program = ProgramFolder() / "KvUi";
    start.args = {"/Automation"};
    // The child runs on by itself; a failed start is not reported.
    (void)Process::Start(start);
  });
}

KVRCLNT_API intptr_t startProc(int code, uintptr_t wParam, intptr_t lParam) {
  return Guarded<intptr_t>(0, [&]() -> intptr_t {
    const char* helper = GetBrand().GetHelperWindowName();
    auto found = MessageChannel::FindWindow(helper, helper);
    if (!found.ok()) return 0;
    auto& app = CKvrclntApp::Get();
    auto* window = reinterpret_cast<MessageWindow*>(lParam);
    if (!app.hookArmed.load() && window && window->id() == *found) {
      window->SetNextTextAnswer(app.HostProgramPath());
      app.hookArmed.store(true);
    }
    return code < 0 ? 0 : 1;
  });
}

KVRCLNT_API const char* GetRefreshUrl(uint32_t* refresh, const char* productId) {
  std::lock_guard<std::mutex> lock(g_refreshMutex);
  g_refreshUrl[0] = '\0';
  GuardedVoid([&] {
    auto& app = CKvrclntApp::Get();
    app.SetProductId(productId);
    const std::string path = app.ProductKeyPath();
    if (refresh) {
      auto key = RegistryKey::Open(RegistryHive::LocalMachine, path);
      if (key.ok()) {
        if (auto v = key->GetDword("Refresh"); v.ok()) *refresh = *v;
      }
    }
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, path);
    if (!key.ok()) return;
    auto url = key->GetString("RefreshUrl");
    if (!url.ok()) return;
    const size_t n = std::min(url->size(), kRefreshUrlBytes);
    std::memcpy(g_refreshUrl, url->data(), n);
    g_refreshUrl[n] = '\0';
  });
  return g_refreshUrl;
}

KVRCLNT_API void ClearRefreshUrl(void) {
  GuardedVoid([] {
    CUiRegistry key(0);
    if (!key.Open(CKvrclntApp::Get().ProductKeyPath(), false)) return;
    (void)key.DeleteValue("Refresh");
    (void)key.DeleteValue("RefreshUrl");
  });
}

}  // extern "C"
