// The library's entry points: the four server exports, the loader's attach call and
// resource lookup, and the host flags for diagnostics.
#include <cstddef>
#include <string>
#include <string_view>

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/BlockedSound.h"
#include "KvrlnBrsrCtrl/DebugTrace.h"
#include "KvrlnBrsrCtrl/AddinPages.h"
#include "common/AddinClasses.h"
#include "platform/ComRegistrar.h"
#include "platform/ModuleLoader.h"
#include "platform/RegistryKey.h"

#define KV_ADDIN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kv;

namespace {

TypeLibInfo AddinTypeLib() { return {kAddinTypeLib, kAddinTypeLibVersion, kAddinTypeLibDescription}; }

}  // namespace

KV_ADDIN_EXPORT HRESULT DllCanUnloadNow() { return addin::Module().CanUnloadNow(); }

KV_ADDIN_EXPORT HRESULT DllGetClassObject(const Guid& clsid, const Guid& iid, void** out) {
  return addin::Module().GetClassObject(clsid, iid, out);
}

KV_ADDIN_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = RegisterServer(addin::Module().Classes(), AddinTypeLib(), addin::ModuleFile());
  if (Failed(hr)) return hr;
  // Without its key the helper object never loads: that is a failed registration.
  auto helpers = RegistryKey::Create(RegistryHive::LocalMachine, kBrowserHelperObjectsKey);
  if (!helpers || !helpers->CreateSubKey(CLSID_KvrlnBHO.ToString())) return SELFREG_E_CLASS;
  return hr;
}

KV_ADDIN_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = UnregisterServer(addin::Module().Classes(), AddinTypeLib());
  if (auto helpers = RegistryKey::Open(RegistryHive::LocalMachine, kBrowserHelperObjectsKey)) {
    const std::string sub = CLSID_KvrlnBHO.ToString();
    if (auto key = helpers->OpenSubKey(sub)) (void)key->DeleteValue("");
    (void)helpers->DeleteSubKey(sub);
  }
  return hr;
}

KV_ADDIN_EXPORT int KvModuleAttach(int reason, const char* hostPath) {
  if (reason == kModuleAttach) return addin::Attach(hostPath ? hostPath : "") ? 1 : 0;
  addin::Detach();
  return 1;
}

KV_ADDIN_EXPORT int KvModuleResource(const char* type, const char* name, const void** data, size_t* size) {
  if (!type || !name || !data || !size) return 0;
  if (std::string_view(type) == "sound" && std::string_view(name) == std::to_string(addin::kBlockedPopupSoundId)) {
    const auto& wav = addin::BlockedPopupWav();
    *data = wav.data();
    *size = wav.size();
    return 1;
  }
  if (addin::FindPage(type, name, data, size)) return 1;
  return 0;
}

// Diagnostics for tests: the sink that blocked-popup sounds go to (nullptr: default).
KV_ADDIN_EXPORT void KvSetSoundSink(addin::SoundSink* sink) { addin::SetSoundSink(sink); }

// Diagnostics for tests: where the debug trace goes (nullptr: the system log).
KV_ADDIN_EXPORT void KvSetTraceSink(addin::TraceSink sink) { addin::SetTraceSink(sink); }

KV_ADDIN_EXPORT unsigned KvAddinHostFlags() { return addin::HostFlags(); }
