#pragma once
// The browser add-in's classes and their type library: the identities its registration
// writes and its hosts (the user interface's toolbar and context-menu entries, the test
// browser host) look up.
#include <array>
#include <string>

#include "platform/Com.h"

namespace kv {

inline constexpr const char* kAddinLibraryName = "KvrlnBrsrCtrl";
inline constexpr Guid kAddinTypeLib = Guid::Of("{2277B31E-A9D3-4990-AF13-611753928060}");
inline constexpr const char* kAddinTypeLibVersion = "1.0";
inline constexpr const char* kAddinTypeLibDescription = "KvrlnBrsrCtrl 1.0 Type Library";

inline constexpr Guid CLSID_KvrlnBHO = Guid::Of("{A24722C0-7B01-4F67-955C-89A27F0B26C0}");
inline constexpr Guid CLSID_KvDhtml = Guid::Of("{B121CF77-D99F-4453-8D43-94BDC16A8633}");
inline constexpr Guid CLSID_KvWmp7 = Guid::Of("{3B0176CF-2508-4F35-A89F-D0BB15686860}");
inline constexpr Guid CLSID_KvRma6 = Guid::Of("{9C44B337-2FAE-45DD-87E4-511328E8D8BC}");
inline constexpr Guid CLSID_IECallbackButton = Guid::Of("{EF6B5EA3-1D0A-4DEC-A58F-295CF211C210}");

struct AddinClassInfo {
  Guid clsid;
  const char* name;  // "KvrlnBHO": ProgID "KvrlnBrsrCtrl.KvrlnBHO", display "KvrlnBHO Class"
};

inline constexpr std::array<AddinClassInfo, 5> kAddinClasses{{
    {CLSID_KvrlnBHO, "KvrlnBHO"},
    {CLSID_KvDhtml, "KvDhtml"},
    {CLSID_KvWmp7, "KvWmp7"},
    {CLSID_KvRma6, "KvRma6"},
    {CLSID_IECallbackButton, "IECallbackButton"},
}};

inline std::string AddinProgId(const AddinClassInfo& c) { return std::string(kAddinLibraryName) + "." + c.name; }
inline std::string AddinVersionedProgId(const AddinClassInfo& c) { return AddinProgId(c) + ".1"; }
inline std::string AddinDisplayName(const AddinClassInfo& c) { return std::string(c.name) + " Class"; }

// HKEY_LOCAL_MACHINE key whose subkeys name the helper objects every browser window
// creates.
inline constexpr const char* kBrowserHelperObjectsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// The classes' own interfaces.
struct IKvrlnBHO : IDispatch {
  static constexpr Guid kIid = Guid::Of("{5C3E2A61-8F0B-4D7E-9A14-2B6D0E7F31A2}");

 protected:
  ~IKvrlnBHO() = default;
};

struct IKvDhtml : IDispatch {
  static constexpr Guid kIid = Guid::Of("{7B2D94E0-31C6-4A8F-B5E2-6C0A1D9F4E83}");
  virtual HRESULT Run(const std::string& page) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Result(std::string* result) = 0;

 protected:
  ~IKvDhtml() = default;
};

struct IKvWmp7 : IDispatch {
  static constexpr Guid kIid = Guid::Of("{E41F0C7A-9D25-4B63-8E0F-7A3C5B1D2E94}");
  virtual HRESULT RunWmp7(IUnknown* player) = 0;
  virtual HRESULT SetCore(IUnknown* core) = 0;

 protected:
  ~IKvWmp7() = default;
};

// Host flags the add-in sets when it is attached (reported by its export KvAddinHostFlags).
inline constexpr unsigned kHostAol = 0x1;
inline constexpr unsigned kHostMsn = 0x2;
inline constexpr unsigned kHostMediaPlayer = 0x4;
inline constexpr unsigned kHostRealPlayer = 0x8;

}  // namespace kv
