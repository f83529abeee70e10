#pragma once
// Browser extensions registered in the registry: helper objects (one subkey per class
// identifier) and toolbars (one value per class identifier), each looked up below
// HKEY_CLASSES_ROOT "CLSID\<id>" (display name) and its "InprocServer32" (server file).
#include <string>

#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

class CBrowserExtensionPlace : public CAutoStartPlace {
 public:
  enum Kind { kHelperObjects, kToolbars };
  static constexpr const char* kHelperObjectKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
  static constexpr const char* kToolbarKey = "Software\\Microsoft\\Internet Explorer\\Toolbar";
  static constexpr size_t kMaxName = 128;

  explicit CBrowserExtensionPlace(Kind kind) : kind_(kind) {}
  void Scan(CScanContext& context) override;

  // The class's display name and server file; false when either key is missing.
  static bool LookUpClass(const std::string& classId, std::string& displayName, std::string& serverFile);

 private:
  Kind kind_;
};

}  // namespace kv
